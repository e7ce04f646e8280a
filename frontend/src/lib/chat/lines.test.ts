import { describe, expect, it } from 'vitest';
import { appendChatLine, mergeChatLines, preNoteAllowed, showChatTime, type ChatLine } from './lines';

const line = (at: number, text = `line ${at}`, mine = false): ChatLine => ({ text, at, mine });

describe('chat lines', () => {
  it.each([
    ['a long line keeps its first 2000 characters', 'x'.repeat(2500), 'x'.repeat(2000)],
    ['the text is trimmed', '  hello \n', 'hello'],
    ['blanks are not added', ' \n\t ', null]
  ])('%s', (_, text, kept) => {
    const before = [line(1)];
    const after = appendChatLine(before, line(2, text as string, true));
    if (kept === null) expect(after).toEqual(before);
    else expect(after).toEqual([...before, line(2, kept, true)]);
  });

  it('a full list drops its oldest line when one is added', () => {
    const full = Array.from({ length: 200 }, (_, i) => line(i));
    const after = appendChatLine(full, line(500));
    expect(after).toHaveLength(200);
    expect(after[0].at).toBe(1);
    expect(after[199].at).toBe(500);
  });

  it('a list merged with itself is unchanged', () => {
    const lines = [line(1), line(2, 'same', true), line(2, 'same'), line(3)];
    expect(mergeChatLines(lines, lines)).toEqual(lines);
  });

  it('merging 150 new lines into 100 keeps the newest 200, sorted by time', () => {
    const old = Array.from({ length: 100 }, (_, i) => line(i * 2));
    const more = Array.from({ length: 150 }, (_, i) => line(299 - i * 2));
    const merged = mergeChatLines(old, more);
    expect(merged).toHaveLength(200);
    const all = [...old, ...more].map((l) => l.at).sort((a, b) => a - b);
    expect(merged.map((l) => l.at)).toEqual(all.slice(50));
  });

  it('lines differing in side, time or text are all kept', () => {
    const a = line(5, 'hi', false);
    expect(mergeChatLines([a], [{ ...a, mine: true }, { ...a, at: 6 }, { ...a, text: 'ho' }, a])).toHaveLength(4);
  });

  it.each([
    [4 * 60_000 + 59_000, [true, false]],
    [5 * 60_000, [true, true]]
  ])('lines %i ms apart show time labels %j', (gap, labels) => {
    const lines = [line(1_000_000), line(1_000_000 + gap)];
    expect(lines.map((_, i) => showChatTime(lines, i))).toEqual(labels);
  });

  it.each([
    ['the first note', [], 10_000, { ok: true }],
    ['the sixth note', [1000, 3000, 5000, 7000, 9000], 20_000, { ok: false, reason: 'max' }],
    ['1 s after the last', [5000], 6000, { ok: false, reason: 'gap' }],
    ['1.2 s after the last', [5000], 6200, { ok: true }]
  ])('%s', (_, sent, now, answer) => expect(preNoteAllowed(sent as number[], now as number)).toEqual(answer));
});
