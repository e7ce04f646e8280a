import { describe, expect, it } from 'vitest';
import { groupReportRows, initialSelection, parseTarget, sessionsMinutes, ticketValid, toggleReportRow, withFileText, type CandidateReport, type ReportSession } from './report';

const T = 1_700_000_000;
const q = (v: unknown) => `r=${encodeURIComponent(typeof v === 'string' ? v : JSON.stringify(v))}`;
const TARGET = { peerId: '123456789', peerName: 'Desk', started: T, ended: T + 60, endReason: 'viewer_left', cancelable: true };

describe('parseTarget', () => {
  it('reads a whole target', () => expect(parseTarget(q(TARGET))).toEqual(TARGET));
  it.each([
    ['a short peer', { ...TARGET, peerId: '12345' }],
    ['a long peer', { ...TARGET, peerId: '1234567890123' }],
    ['letters', { ...TARGET, peerId: '12345678a' }],
    ['a text start', { ...TARGET, started: 'x' }],
    ['no end', { ...TARGET, ended: undefined }],
    ['bad JSON', '{"peerId":'],
    ['an array', '[1]'],
    ['null', 'null']
  ])('%s is no target', (_name, v) => expect(parseTarget(q(v))).toBeNull());
  it('without "r" none', () => expect(parseTarget('x=1')).toBeNull());
  it('optional fields default', () =>
    expect(parseTarget(q({ peerId: 123456, started: 1, ended: 2 }))).toEqual({ peerId: '123456', peerName: '', started: 1, ended: 2, endReason: null, cancelable: false }));
});

const s = (started: number, ended = started + 60, endReason: string | null = 'viewer_left'): ReportSession => ({ started, ended, endReason });

describe('groupReportRows', () => {
  const cases: [string, ReportSession[], CandidateReport[], number, unknown[]][] = [
    ['the focus alone', [s(T)], [], T, [{ sessions: [s(T)], chain: null, problem: '', lastReported: false, focus: true }]],
    [
      'a chain of two reports and this session',
      [s(T - 2000), s(T - 1000), s(T)],
      [
        { ...s(T - 2001), chain: 'c', problem: '' },
        { ...s(T - 1000), chain: 'c', problem: 'printer' }
      ],
      T,
      [
        { sessions: [s(T - 2000), s(T - 1000)], chain: 'c', problem: 'printer', lastReported: true, focus: false },
        { sessions: [s(T)], chain: null, problem: '', lastReported: false, focus: true }
      ]
    ],
    [
      'a left-over report is a session; later sessions go',
      [s(T), s(T + 500)],
      [{ ...s(T - 3000, T - 2900, 'connection_lost'), chain: 'k', problem: '' }],
      T,
      [
        { sessions: [s(T - 3000, T - 2900, 'connection_lost')], chain: 'k', problem: '', lastReported: false, focus: false },
        { sessions: [s(T)], chain: null, problem: '', lastReported: false, focus: true }
      ]
    ],
    [
      'the focus joins a chain its report belongs to',
      [s(T - 500), s(T + 1)],
      [
        { ...s(T - 500), chain: 'z', problem: 'first' },
        { ...s(T), chain: 'z', problem: '' }
      ],
      T,
      [{ sessions: [s(T - 500), s(T + 1)], chain: 'z', problem: 'first', lastReported: false, focus: true }]
    ]
  ];
  it.each(cases)('%s', (_name, sessions, reports, focus, rows) => expect(groupReportRows(sessions, reports, focus)).toEqual(rows));
});

describe('toggleReportRow', () => {
  it.each([
    [[3], 3, 3, [3]],
    [[], 1, 3, [1, 2, 3]],
    [[1, 2, 3], 2, 3, [1, 3]],
    [[1, 2, 3], 3, 3, [1, 2, 3]],
    [[3], 5, 3, [3, 4, 5]],
    [[1, 5], 3, 5, [1, 2, 3, 5]],
    [[0, 1, 2], 0, 2, [1, 2]]
  ])('selected %j, click %i, focus %i → %j', (selected, clicked, focus, out) => expect(toggleReportRow(selected, clicked, focus)).toEqual(out));
});

describe('initial selection', () => {
  const target = { ...TARGET, started: T };
  it.each([
    ['connection_lost 4 min before', 'connection_lost', T - 240, [0, 1]],
    ['viewer_left 4 min before', 'viewer_left', T - 240, [1]],
    ['connection_lost 301 s before', 'connection_lost', T - 301, [1]],
    ['no reason', null, T - 10, [1]]
  ])('%s', (_name, reason, ended, selected) => {
    const rows = groupReportRows([s(ended - 100, ended, reason as string | null), s(T)], [], T);
    expect(initialSelection(rows, target)).toEqual(selected);
  });
});

describe('tickets and files', () => {
  it.each([
    ['', false, false, true],
    ['sup-12', true, false, true],
    ['SUP-0', true, false, false],
    ['INC12', false, true, false],
    ['INC0012345', false, true, true],
    ['INC0012345', true, false, false],
    ['SUP-123', false, true, false],
    ['  sup-1  ', true, true, true]
  ])('%j jira %s servicenow %s → %s', (ticket, jira, sn, ok) => expect(ticketValid(ticket, jira, sn)).toBe(ok));

  it('loads into an empty field, appends after a blank line, refuses over 4000', () => {
    expect(withFileText('', '\r\n a\r\nb\rc \n')).toEqual({ text: 'a\nb\nc' });
    expect(withFileText('old  \n', 'new')).toEqual({ text: 'old\n\nnew' });
    expect(withFileText('x'.repeat(1500), 'y'.repeat(3000))).toEqual({ error: 'file_too_long' });
    expect(withFileText('', 'y'.repeat(4000))).toEqual({ text: 'y'.repeat(4000) });
  });

  it('minutes of sessions', () => {
    expect(sessionsMinutes([])).toBe(0);
    expect(sessionsMinutes([s(T, T + 20)])).toBe(1);
    expect(sessionsMinutes([s(T, T + 300), s(T + 1000, T + 1000 + 330), s(T, T - 50)])).toBe(11);
  });
});
