// Chat line lists as every chat view keeps them, and the limits of the notes a viewer may send
// while the other side is still deciding.

/** One chat line: `mine` when it was written on this side. */
export interface ChatLine {
  text: string;
  /** Milliseconds since the UNIX epoch. */
  at: number;
  mine: boolean;
}

export const MAX_CHAT_TEXT = 2000;
export const MAX_CHAT_LINES = 200;
/** A time label goes above a line this long (or longer) after the previous one. */
export const CHAT_TIME_GAP_MS = 300_000;

export const PRE_NOTES = Object.freeze({ max: 5, maxLength: 300, gapMs: 1200 });

const newest = (lines: ChatLine[]) => (lines.length > MAX_CHAT_LINES ? lines.slice(lines.length - MAX_CHAT_LINES) : lines);

/** Adds `line` with its text trimmed and cut; a line without text leaves the list as it is. */
export function appendChatLine(lines: readonly ChatLine[], line: ChatLine): ChatLine[] {
  const text = String(line.text ?? '').trim().slice(0, MAX_CHAT_TEXT);
  if (!text) return [...lines];
  return newest([...lines, { ...line, text }]);
}

const identity = (l: ChatLine) => `${l.mine ? 1 : 0}\u0000${l.at}\u0000${l.text}`;

/** Adds the lines of `more` not yet in `lines` (same side, time and text), sorted by time. */
export function mergeChatLines(lines: readonly ChatLine[], more: readonly ChatLine[]): ChatLine[] {
  const seen = new Set(lines.map(identity));
  const out = [...lines];
  for (const l of more) {
    const id = identity(l);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(l);
  }
  out.sort((a, b) => a.at - b.at);
  return newest(out);
}

export function showChatTime(lines: readonly ChatLine[], index: number): boolean {
  return index === 0 || lines[index].at - lines[index - 1].at >= CHAT_TIME_GAP_MS;
}

export type PreNoteCheck = { ok: true } | { ok: false; reason: 'max' | 'gap' };

/** Whether one more note may go now; the caller records `now` in `sentTimes` when it sends. */
export function preNoteAllowed(sentTimes: readonly number[], now: number): PreNoteCheck {
  if (sentTimes.length >= PRE_NOTES.max) return { ok: false, reason: 'max' };
  const last = sentTimes[sentTimes.length - 1];
  if (last !== undefined && now - last < PRE_NOTES.gapMs) return { ok: false, reason: 'gap' };
  return { ok: true };
}
