import { describe, expect, it } from 'vitest';
import type { HistoryEntry } from '../history/model';
import { matchesQuery, presenceMap, presenceOf, sessionRows, spanText, startText } from './sessions';

const NOW = new Date(2026, 5, 10, 15, 30).getTime();
const at = (day: number, h: number, m: number) => new Date(2026, 5, day, h, m).getTime() / 1000;

const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
  id: 1,
  direction: 'outgoing',
  peerId: 123456789,
  peerName: '',
  started: at(10, 9, 0),
  ended: at(10, 9, 30),
  endReason: null,
  permissions: null,
  unattended: false,
  files: [],
  inputEvents: 0,
  foldersBrowsed: 0,
  sound: false,
  microphone: false,
  screenshots: 0,
  events: [],
  ...over
});

const texts = { files: (n: number) => (n === 1 ? '1 file' : `${n} files`), recorded: 'recorded' };

describe('recent sessions', () => {
  it.each([
    [at(10, 9, 5), 'Today 09:05'],
    [at(9, 23, 59), 'Yesterday 23:59'],
    [at(8, 7, 0), '8 Jun, 07:00']
  ])('%i → %s', (started, text) => {
    expect(startText(started, NOW, 'en-GB')).toBe(text);
  });

  it.each([
    [5, '1 min'],
    [61 * 60, '1 hr 1 min'],
    [120 * 60 + 30, '2 hr']
  ])('%i s → %s', (s, text) => {
    expect(spanText(s, 'en-US')).toBe(text);
  });

  it('only outgoing sessions, newest first, at most 20, with their detail line', () => {
    const many = Array.from({ length: 25 }, (_, i) => entry({ id: i + 10, started: at(1, 10, i), ended: null }));
    const rows = sessionRows(
      [
        entry({ id: 1, direction: 'incoming' }),
        entry({ id: 2, peerName: 'Office', files: [{ name: 'a', size: 1, sent: true }, { name: 'b', size: 1, sent: false }], events: [{ at: 0, kind: 'recording', detail: { on: true } }] }),
        ...many
      ],
      NOW,
      'en-GB',
      texts
    );
    expect(rows).toHaveLength(20);
    expect(rows[0]).toEqual({ id: 2, peerId: '123456789', name: 'Office', when: 'Today 09:00', detail: '30 mins · 2 files · recorded' });
    expect(rows[1]).toMatchObject({ id: 34, name: '123456789', detail: '' });
  });

  it.each([
    ['123 456', true],
    ['123-456-789', true],
    ['654', false],
    ['office', true],
    ['OFF', true],
    ['laptop', false],
    ['', true]
  ])('query %j matches: %s', (q, hit) => {
    expect(matchesQuery({ id: '123456789', alias: 'Office PC', hostName: 'box' }, q)).toBe(hit);
  });
});

describe('presence', () => {
  it.each([
    [undefined, true, 'unknown'],
    [true, false, 'online'],
    [false, true, 'wakeable'],
    [false, false, 'offline']
  ] as const)('answer %s, wakeable %s → %s', (answer, wakeable, shown) => {
    expect(presenceOf(answer, wakeable)).toBe(shown);
  });

  it('a short answer counts the missing devices as off', () => {
    expect([...presenceMap(['1', '2', '3'], [true])]).toEqual([['1', true], ['2', false], ['3', false]]);
    expect([...presenceMap(['1'], 'rate_limited')]).toEqual([['1', false]]);
  });
});
