import { describe, expect, it } from 'vitest';
import { analysisMatches, analysisTag, analysisTimeline, elapsedLabel, isAccountStateError, latestAnalysis, stepSeconds, stripErrorPrefix } from './analysis';

const START = 1_700_000_000;
const END = START + 600;

describe('matching an analysis to a session', () => {
  it.each([
    [START - 120, true],
    [START - 121, false],
    [END, true],
    [END + 1, false]
  ])('started %i', (at, yes) => expect(analysisMatches(at, START, END)).toBe(yes));

  it('the newest created of the matching ones; failed gives no tag', () => {
    const records = [
      { id: 1, started: START, created: 10, state: 'done', kind: 'analiz' },
      { id: 2, started: START + 5, created: 30, state: 'running', kind: 'ultra' },
      { id: 3, started: END + 10, created: 99, state: 'done' }
    ];
    expect(latestAnalysis(records, START, END)?.id).toBe(2);
    expect(analysisTag(records, START, END)).toEqual({ kind: 'ultra', busy: true });
    expect(analysisTag([{ started: START, created: 1, state: 'done' }], START, END)).toEqual({ kind: 'ultra', busy: false });
    expect(analysisTag([...records, { id: 4, started: START, created: 50, state: 'failed' }], START, END)).toBeNull();
    expect(analysisTag([], START, END)).toBeNull();
  });
});

describe('the timeline of a result', () => {
  it.each([
    ['0:05', 5],
    ['1:10', 70],
    ['01:02:03', 3723],
    [' 12:00 ', 720],
    ['100:00:00', 360000],
    ['1:60', null],
    ['60:00', null],
    ['1:5', null],
    ['123:00', null],
    ['x', null],
    [7, null]
  ])('stepSeconds(%j) = %j', (t, s) => expect(stepSeconds(t)).toBe(s));

  it('steps without a time take the one before; a file event at a step second follows it', () => {
    const steps = [{ t: 'x', text: 'first' }, { t: '0:05', text: 'a' }, { t: '1:10', text: 'b' }, { t: 'x', text: 'c' }];
    const events = [
      { at: START + 70, kind: 'file', detail: { name: 'f.txt', size: 12, sent: true } },
      { at: START + 3, kind: 'file', detail: { name: 'g.bin', size: 'big' } },
      { at: START + 1, kind: 'file', detail: { size: 5 } },
      { at: START + 2, kind: 'sound', detail: { on: true } }
    ];
    const rows = analysisTimeline(steps, events, START);
    expect(rows.map((r) => [r.at - START, r.text, r.exact])).toEqual([
      [0, 'first', false],
      [3, 'g.bin', true],
      [5, 'a', false],
      [70, 'b', false],
      [70, 'c', false],
      [70, 'f.txt', true]
    ]);
    expect(rows[1].file).toEqual({ name: 'g.bin', size: 0, sent: false });
    expect(rows[5].label).toBe('01:10');
  });

  it.each([
    [-5, '00:00'],
    [59.6, '01:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36061, '10:01:01']
  ])('elapsedLabel(%d) = %s', (s, label) => expect(elapsedLabel(s)).toBe(label));
});

describe('error texts', () => {
  it('strips one leading "Error: "', () => {
    expect(stripErrorPrefix('Error: signed_out')).toBe('signed_out');
    expect(stripErrorPrefix('not_admin')).toBe('not_admin');
    expect(stripErrorPrefix(new Error('no_org'))).toBe('no_org');
    expect(['signed_out', 'no_org', 'not_admin'].map(isAccountStateError)).toEqual([true, true, false]);
  });
});
