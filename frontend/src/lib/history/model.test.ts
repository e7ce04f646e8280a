import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from '$lib/i18n';
import { chainMinutes, chainOf, durationText, endReasonText, eventText, matchReport, needsReport, reportChains, sizeText, timelineModel, type HistoryEntry, type TeamReport } from './model';

beforeAll(() => setLanguage('en'));

const T = 1_700_000_000;
const entry = (over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id: 1,
  direction: 'outgoing',
  peerId: 123456789,
  peerName: 'Desk',
  started: T,
  ended: T + 600,
  endReason: 'viewer_left',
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
const report = (over: Partial<TeamReport> = {}): TeamReport => ({ id: 1, email: 'me@x.io', peerId: '123456789', started: T, ended: T + 600, ...over });

describe('matching reports', () => {
  it.each([
    ['ended 90 s before the start', report({ started: T - 1000, ended: T - 90 }), 'me@x.io', true],
    ['ended 91 s before the start', report({ started: T - 1000, ended: T - 91 }), 'me@x.io', false],
    ['started 90 s after the end', report({ started: T + 690, ended: T + 900 }), 'me@x.io', true],
    ['started 91 s after the end', report({ started: T + 691, ended: T + 900 }), 'me@x.io', false],
    ['another e-mail', report({ email: 'you@x.io' }), 'me@x.io', false],
    ['another e-mail, nobody signed in', report({ email: 'you@x.io' }), null, true],
    ['another computer', report({ peerId: '987654321' }), 'me@x.io', false]
  ])('%s', (_name, r, me, yes) => {
    expect(matchReport(entry(), [r], me) === r).toBe(yes);
    expect(needsReport(entry(), 'required', [r], me)).toBe(!yes);
  });

  it('needs a report only for ended outgoing entries while the team asks', () => {
    expect(needsReport(entry(), 'off', [], null)).toBe(false);
    expect(needsReport(entry({ direction: 'incoming' }), 'optional', [], null)).toBe(false);
    expect(needsReport(entry({ ended: null }), 'optional', [report()], null)).toBe(false);
    expect(matchReport(entry({ ended: null }), [report()], null)).toBeNull();
  });
});

describe('chains', () => {
  it('group by chain in order of first appearance, sorted by start then id; 30 s, 10 min, 59 min make 70 min', () => {
    const a = report({ id: 3, chain: 'c', started: T + 2000, ended: T + 2000 + 59 * 60 });
    const b = report({ id: 2, chain: 'c', started: T, ended: T + 30 });
    const c = report({ id: 1, chain: 'c', started: T + 100, ended: T + 700 });
    const lone = report({ id: 9 });
    const chains = reportChains([a, lone, b, c]);
    expect(chainOf(a, chains).map((r) => r.id)).toEqual([2, 1, 3]);
    expect(chainMinutes(chainOf(a, chains))).toBe(70);
    expect(chainOf(lone, chains)).toEqual([lone]);
    const tie = reportChains([report({ id: 5, chain: 'd' }), report({ id: 4, chain: 'd' })]);
    expect(tie.get('d')!.map((r) => r.id)).toEqual([4, 5]);
  });
});

describe('timelineModel', () => {
  const on = (at: number, kind = 'sound') => ({ at, kind, detail: { on: true } });
  const off = (at: number, kind = 'sound') => ({ at, kind, detail: { on: false } });

  it.each([
    ['"on" without "off" reaches the end', T + 100, [on(T + 25)], T + 999, [{ kind: 'sound', from: T + 25, to: T + 100, left: 25, width: 75 }]],
    ['"on" without "off" reaches now while running', null, [on(T + 50)], T + 200, [{ kind: 'sound', from: T + 50, to: T + 200, left: 25, width: 75 }]],
    ['"off" alone starts at the start', T + 100, [off(T + 40, 'ai')], 0, [{ kind: 'ai', from: T, to: T + 40, left: 0, width: 40 }]],
    ['two "on", one "off": one band from the first', T + 100, [on(T + 10), on(T + 20), off(T + 30)], 0, [{ kind: 'sound', from: T + 10, to: T + 30, left: 10, width: 20 }]],
    ['sorted by start', T + 100, [off(T + 90, 'recording'), on(T + 50, 'microphone')], 0, [
      { kind: 'recording', from: T, to: T + 90, left: 0, width: 90 },
      { kind: 'microphone', from: T + 50, to: T + 100, left: 50, width: 50 }
    ]]
  ])('%s', (_name, ended, events, now, bands) => expect(timelineModel(T, ended, events, now).bands).toEqual(bands));

  it('a 0 s session puts everything at 0; events are sorted on a copy', () => {
    const events = [{ at: T, kind: 'file', detail: { name: 'a' } }, on(T)];
    const m = timelineModel(T, T, events, T + 50);
    expect(m.marks).toEqual([{ row: 1, kind: 'file', left: 0 }]);
    expect(m.bands).toEqual([{ kind: 'sound', from: T, to: T, left: 0, width: 0 }]);
    const late = [{ at: T + 50, kind: 'manage' }, { at: T + 10, kind: 'clipboard' }];
    const model = timelineModel(T, T + 100, late, 0);
    expect(model.rows.map((r) => r.kind)).toEqual(['start', 'clipboard', 'manage', 'end']);
    expect(late[0].kind).toBe('manage');
    expect(timelineModel(T, null, late, T - 10).to).toBe(T);
  });
});

describe('texts', () => {
  it.each([
    ['viewer_left', 'The viewer left'],
    ['access_revoked', 'Access removed'],
    ['no_such_code', 'no_such_code']
  ])('endReasonText(%s)', (code, text) => expect(endReasonText(code)).toBe(text));

  it.each([
    [0, '00:00'],
    [61.9, '01:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [90061, '25:01:01']
  ])('durationText(%d)', (s, text) => expect(durationText(s)).toBe(text));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [10 * 1024, '10 KB'],
    [1536 * 1024, '1.5 MB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [2048 * 1024 ** 4, '2048 TB']
  ])('sizeText(%d)', (n, text) => expect(sizeText(n)).toBe(text));

  it('history events read as log events', () => {
    expect(eventText({ at: T, kind: 'file', detail: { name: 'a.txt', size: 1536, sent: true } })).toBe('a.txt · 2 KB · sent');
    expect(eventText({ at: T, kind: 'permissions', detail: { control: true, upload: true, admin: false } })).toBe('Control, Upload');
    expect(eventText({ at: T, kind: 'ai', detail: { on: true } })).toBe('on');
    expect(eventText({ at: T, kind: 'clipboard' })).toBe('');
  });
});
