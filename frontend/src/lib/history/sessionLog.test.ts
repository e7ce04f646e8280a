import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from '$lib/i18n';
import { csvCell, localStamp, logCsv, logJson, sessionReport, utcOffset, type TeamLogSession } from './sessionLog';

// Local times and offsets are those of a zone with summer time.
process.env.TZ = 'Europe/Berlin';

beforeAll(() => setLanguage('en'));

const MAY_1 = Date.UTC(2024, 4, 1, 11, 7) / 1000; // 13:07 in Berlin, +02:00
const JAN_9 = Date.UTC(2024, 0, 9, 23, 30) / 1000; // 00:30 on the 10th, +01:00

const SESSIONS: TeamLogSession[] = [
  {
    id: 1,
    email: 'ana@example.com',
    deviceName: 'Front desk',
    peerId: 123456789,
    peerName: '=1+2',
    started: MAY_1,
    ended: MAY_1 + 20,
    endReason: 'viewer_left',
    events: [
      { at: MAY_1 + 5, kind: 'file', detail: { name: 'Quote "final".pdf', size: 2048, sent: true } },
      { at: MAY_1 + 9, kind: 'sound', detail: { on: true } },
      { at: MAY_1 + 12, kind: 'manage', detail: { action: '-rm', ok: false } }
    ]
  },
  { id: 2, email: '@boss', deviceName: 'Lab', peerId: '987654321', peerName: 'He said "hi"', started: JAN_9, ended: JAN_9 + 3600, endReason: null }
];

describe('CSV export', () => {
  it('equals the golden file', () => {
    const golden = readFileSync(join(__dirname, 'fixtures', 'session-log.csv'), 'utf8');
    expect(logCsv(SESSIONS)).toBe(golden);
  });

  it.each([
    ['=1+2', `"'=1+2"`],
    ['+x', `"'+x"`],
    ['-1', `"'-1"`],
    ['@a', `"'@a"`],
    ['\tx', `"'\tx"`],
    ['\rx', `"'\rx"`],
    ['a"b', '"a""b"'],
    ['', '""'],
    ['a=1', '"a=1"']
  ])('cell %j → %s', (v, cell) => expect(csvCell(v)).toBe(cell));

  it('times and offsets are local at each instant', () => {
    expect([localStamp(MAY_1), utcOffset(MAY_1)]).toEqual(['2024-05-01 13:07', '+02:00']);
    expect([localStamp(JAN_9), utcOffset(JAN_9)]).toEqual(['2024-01-10 00:30', '+01:00']);
  });

  it('JSON is the sessions as sent, indented by two', () => {
    expect(logJson([{ started: 1, ended: 2 }])).toBe('[\n  {\n    "started": 1,\n    "ended": 2\n  }\n]');
  });
});

describe('the report of a session', () => {
  const r = { peerId: '123456789', email: 'ana@example.com', started: MAY_1 - 100, ended: MAY_1 - 90 };
  it.each([
    ['same technician and computer, 90 s apart', r, true],
    ['91 s apart', { ...r, ended: MAY_1 - 91 }, false],
    ['another technician', { ...r, email: 'bo@example.com' }, false],
    ['another computer', { ...r, peerId: '123456780' }, false]
  ])('%s', (_n, report, yes) => expect(sessionReport(SESSIONS[0], [report]) === report).toBe(yes));
});
