import { describe, expect, it } from 'vitest';
import { markdownToPlain, renderMarkdown } from './markdown';

describe('renderMarkdown', () => {
  it.each([
    ['## T', '<h4>T</h4>'],
    ['# T', '<h3>T</h3>'],
    ['#### T', '<h6>T</h6>'],
    ['##### T', '<h6>T</h6>'],
    ['####### T', '<p>####### T</p>'],
    ['#T', '<p>#T</p>'],
    ['1. a\n- b', '<ol><li>a</li></ol><ul><li>b</li></ul>'],
    ['- a\n* b\n\n2) c', '<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>'],
    ['```\nx <y>\n\n# not a heading', '<pre><code>x &lt;y&gt;\n\n# not a heading</code></pre>'],
    ['a\n```js\nb\n```\nc', '<p>a</p><pre><code>b</code></pre><p>c</p>'],
    ['**b** *i* `c`', '<p><strong>b</strong> <em>i</em> <code>c</code></p>'],
    ['__s__ _e_ snake_case_name a*b*c', '<p><strong>s</strong> <em>e</em> snake_case_name a*b*c</p>'],
    ['`**not bold**`', '<p><code>**not bold**</code></p>'],
    ['[x](http://e)', '<p>x (http://e)</p>'],
    ['line one\nline two\n\nnext', '<p>line one<br>line two</p><p>next</p>'],
    ['para\n- item', '<p>para</p><ul><li>item</li></ul>'],
    ['> a\n>b\nc', '<blockquote>a<br>b</blockquote><p>c</p>'],
    ['a\r\nb\rc', '<p>a<br>b<br>c</p>'],
    ['', '']
  ])('%j → %s', (text, html) => expect(renderMarkdown(text)).toBe(html));

  // Markup in the text stays text: only entities come out of it.
  it.each([
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['[a](javascript:alert(1))', '<p>a (javascript:alert(1))</p>'],
    ['"\'&', '<p>&quot;&#39;&amp;</p>'],
    ['`<b>`', '<p><code>&lt;b&gt;</code></p>'],
    ['> <i>q</i>', '<blockquote>&lt;i&gt;q&lt;/i&gt;</blockquote>'],
    ['# <a href="x">t</a>', '<h3>&lt;a href=&quot;x&quot;&gt;t&lt;/a&gt;</h3>'],
    ['- **<svg onload=alert(1)>**', '<ul><li><strong>&lt;svg onload=alert(1)&gt;</strong></li></ul>']
  ])('%j is text', (text, html) => expect(renderMarkdown(text)).toBe(html));
});

describe('markdownToPlain', () => {
  it.each([
    ['# Title\n- **b** `c`', 'Title b c'],
    ['```\ncode\n```', 'code'],
    ['> quoted\n1. first\n2) second', 'quoted first second'],
    ['  ###   spaced  \n\n\n  words  ', 'spaced words'],
    ['__u__ *e*', 'u *e*']
  ])('%j → %j', (text, plain) => expect(markdownToPlain(text)).toBe(plain));
});
