import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from './i18n';
import {
  csvRows,
  dateToUnix,
  eventDetail,
  folderChoice,
  logPath,
  noPermissions,
  PERMISSION_KEYS,
  readFolder,
  toCsv,
  withPermission,
  type LogSession
} from './teamlog';

// Local midnights are read in a zone with a summer-time change on 2026-03-29.
process.env.TZ = 'Europe/Berlin';

beforeAll(() => setLanguage('en'));

describe('permissions and folders', () => {
  it('a record starts all false and sets one key', () => {
    const r = withPermission(noPermissions(), 'upload', true);
    expect(PERMISSION_KEYS.filter((k) => r[k])).toEqual(['upload']);
    expect(Object.keys(r)).toEqual(['control', 'download', 'upload', 'sound', 'microphone', 'admin', 'unattended']);
  });

  it.each([
    ['all', null],
    ['3', 3],
    [7, 7],
    ['0', null],
    ['-2', null],
    ['1.5', null],
    ['x', null],
    ['', null],
    [null, null]
  ])('readFolder(%s) = %s', (v, out) => expect(readFolder(v)).toBe(out));

  it('null reads as "all" and back', () => expect(readFolder(folderChoice(null))).toBeNull());
});

describe('logPath', () => {
  it.each([
    [{}, '/v1/team/log'],
    [{ from: 10, to: 20 }, '/v1/team/log?from=10&to=20'],
    [{ member: 'a@b.c', peer: '123 456 789' }, '/v1/team/log?member=a%40b.c&peer=123456789'],
    [{ peer: '--' }, '/v1/team/log'],
    [{ from: 0 }, '/v1/team/log?from=0']
  ])('%o → %s', (q, path) => expect(logPath(q)).toBe(path));
});

describe('dateToUnix', () => {
  it.each([
    ['2026-01-15', false, Date.UTC(2026, 0, 14, 23) / 1000],
    ['2026-01-15', true, Date.UTC(2026, 0, 15, 23) / 1000 - 1],
    // A 23-hour day: its end is the next local midnight minus one second.
    ['2026-03-29', false, Date.UTC(2026, 2, 28, 23) / 1000],
    ['2026-03-29', true, Date.UTC(2026, 2, 29, 22) / 1000 - 1],
    ['2026-02-30', false, null],
    ['15.01.2026', false, null],
    ['', true, null]
  ])('%s end %s', (text, end, out) => expect(dateToUnix(text, end)).toBe(out));
});

describe('eventDetail', () => {
  it.each([
    [{ kind: 'file', name: 'a.txt', size: 1536, sent: true }, 'a.txt · 2 KB · sent'],
    [{ kind: 'file', name: 'b.bin', size: 100, sent: false }, 'b.bin · 1 KB · received'],
    [{ kind: 'file', name: 'c.iso', size: 3 * 1024 * 1024 + 104858, sent: true }, 'c.iso · 3.1 MB · sent'],
    [{ kind: 'file', name: 'd', size: 1024 * 1024, sent: true }, 'd · 1.0 MB · sent'],
    [{ kind: 'microphone', on: true }, 'on'],
    [{ kind: 'ai', on: false }, 'off'],
    [{ kind: 'manage', action: 'reboot', ok: false }, 'reboot · failed'],
    [{ kind: 'manage', action: 'lock', ok: true }, 'lock'],
    [{ kind: 'permissions', permissions: { admin: true, control: true, upload: false } }, 'Control, Admin'],
    [{ kind: 'connect' }, '']
  ])('%o → %s', (event, text) => expect(eventDetail(event)).toBe(text));
});

describe('csvRows', () => {
  const sessions: LogSession[] = [
    { startedAt: 100, endedAt: 200, email: 'a@b.c', deviceName: 'Desk', peerId: '123456789', peerName: 'Laptop', endReason: null },
    {
      startedAt: 300,
      endedAt: 400,
      email: 'd@e.f',
      deviceName: 'Desk',
      peerId: '987654321',
      peerName: 'PC, office',
      endReason: 'closed',
      events: [
        { kind: 'sound', at: 310, on: true },
        { kind: 'file', at: 320, name: 'x "y"', size: 2048, sent: false }
      ]
    }
  ];

  it('one row per event, one for a session without events', () => {
    const rows = csvRows(sessions, (s) => `t${s}`);
    expect(rows.slice(1)).toEqual([
      ['t100', 't200', 'a@b.c', 'Desk', '123456789', 'Laptop', '', '', '', ''],
      ['t300', 't400', 'd@e.f', 'Desk', '987654321', 'PC, office', 'closed', 't310', 'Sound', 'on'],
      ['t300', 't400', 'd@e.f', 'Desk', '987654321', 'PC, office', 'closed', 't320', 'File', 'x "y" · 2 KB · received']
    ]);
    expect(rows.every((r) => r.length === rows[0].length)).toBe(true);
  });

  it('an offset formatter adds a column after each time', () => {
    const rows = csvRows(sessions, (s) => `t${s}`, () => '+01:00');
    expect(rows[0]).toHaveLength(13);
    expect(rows[3].slice(0, 4)).toEqual(['t300', '+01:00', 't400', '+01:00']);
    expect(rows[1].slice(9)).toEqual(['', '', '', '']);
  });

  it('CSV text quotes what needs it', () => {
    expect(toCsv([['a', 'b,c', 'd "e"', 'f\ng']])).toBe('a,"b,c","d ""e""","f\ng"\r\n');
  });
});
