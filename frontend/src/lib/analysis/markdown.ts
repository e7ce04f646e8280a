// The small Markdown of report texts and analysis results, written by people or by the AI
// service: headings, lists, quotes, code blocks, strong, emphasis and code spans. Everything
// else stays text: the input is escaped first, and links become their text and address, so the
// HTML made here holds no markup that the input brought along.

const FENCE = /^\s*```/;
const HEADING = /^(#{1,6})[ \t]+(\S.*)$/;
const LIST_ITEM = /^\s*([-*+]|\d+[.)])[ \t]+(.*)$/;
const QUOTE = /^\s*>/;

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function styled(escaped: string): string {
  return escaped
    .replace(/\*\*(.+?)\*\*|__(.+?)__/g, (_m, a: string | undefined, b: string | undefined) => `<strong>${a ?? b}</strong>`)
    .replace(/(^|[^\w*])\*(\S.*?)\*(?!\w)/g, '$1<em>$2</em>')
    .replace(/(^|[^\w_])_(\S.*?)_(?!\w)/g, '$1<em>$2</em>')
    .replace(/\[([^\]]*)\]\(([^\s)]+)\)/g, '$1 ($2)');
}

/** One line's inline formatting: code spans keep their text, the rest gets strong and emphasis. */
export function inline(text: string): string {
  return escapeHtml(text)
    .split(/(`[^`]+`)/)
    .map((part) => (/^`[^`]+`$/.test(part) ? `<code>${part.slice(1, -1)}</code>` : styled(part)))
    .join('');
}

type ListSort = 'ul' | 'ol';
const listSort = (line: string): ListSort | null => {
  const m = LIST_ITEM.exec(line);
  return m ? (/^\d/.test(m[1]) ? 'ol' : 'ul') : null;
};

const startsBlock = (line: string) => FENCE.test(line) || HEADING.test(line) || LIST_ITEM.test(line) || QUOTE.test(line);

export function renderMarkdown(text: string): string {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const out: string[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (FENCE.test(line)) {
      const body: string[] = [];
      for (++i; i < lines.length && !FENCE.test(lines[i]); ++i) body.push(lines[i]);
      ++i;
      out.push(`<pre><code>${escapeHtml(body.join('\n'))}</code></pre>`);
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const level = Math.min(6, heading[1].length + 2);
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
      ++i;
      continue;
    }
    const sort = listSort(line);
    if (sort) {
      const items: string[] = [];
      for (; i < lines.length && listSort(lines[i]) === sort; ++i) items.push(`<li>${inline(LIST_ITEM.exec(lines[i])![2])}</li>`);
      out.push(`<${sort}>${items.join('')}</${sort}>`);
      continue;
    }
    if (QUOTE.test(line)) {
      const quoted: string[] = [];
      for (; i < lines.length && QUOTE.test(lines[i]); ++i) quoted.push(inline(lines[i].replace(/^\s*> ?/, '')));
      out.push(`<blockquote>${quoted.join('<br>')}</blockquote>`);
      continue;
    }
    if (line.trim() === '') {
      ++i;
      continue;
    }
    const para: string[] = [inline(line)];
    for (++i; i < lines.length && lines[i].trim() !== '' && !startsBlock(lines[i]); ++i) para.push(inline(lines[i]));
    out.push(`<p>${para.join('<br>')}</p>`);
  }
  return out.join('');
}

/** The text without its Markdown marks, on one line. */
export function markdownToPlain(text: string): string {
  return text
    .replace(/```/g, '')
    .replace(/^[ \t]*(?:(?:#{1,6}|>)[ \t]*|(?:[-*+]|\d+[.)])[ \t]+)/gm, '')
    .replace(/\*\*|__|`/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}
