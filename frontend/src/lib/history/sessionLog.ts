// The team session log's rows and exports: a session's report, the filter counts, and the CSV
// and JSON texts of the sessions shown.
import { translate, type Translate } from '$lib/i18n';
import { csvRows, type LogSession } from '$lib/teamlog';
import type { SessionEvent } from '$lib/analysis/analysis';
import { logEvent, spansMeet, type TeamReport } from './model';

export interface TeamLogSession {
  id?: unknown;
  email?: string;
  deviceName?: string;
  peerId?: string | number;
  peerName?: string;
  started: number;
  ended: number;
  endReason?: string | null;
  events?: SessionEvent[];
}

/** The report on a session: same computer, same technician, overlapping spans. */
export function sessionReport(s: TeamLogSession, reports: readonly TeamReport[]): TeamReport | null {
  const peer = String(s.peerId ?? '');
  return reports.find((r) => r.peerId === peer && r.email === s.email && spansMeet(r, s.started, s.ended)) ?? null;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local date and time, as 2024-05-01 13:07. */
export function localStamp(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The local offset from UTC at that instant, as +02:00. */
export function utcOffset(seconds: number): string {
  const minutes = -new Date(seconds * 1000).getTimezoneOffset();
  const a = Math.abs(minutes);
  return `${minutes < 0 ? '-' : '+'}${two(Math.floor(a / 60))}:${two(a % 60)}`;
}

/** One CSV cell: always quoted, and text a spreadsheet would run as a formula gets an apostrophe. */
export function csvCell(value: string): string {
  const safe = /^[=+\-@\t\r]/.test(value) ? `'${value}` : value;
  return `"${safe.replace(/"/g, '""')}"`;
}

export function logCsv(sessions: readonly TeamLogSession[], tr: Translate = translate): string {
  const flat: LogSession[] = sessions.map((s) => ({
    startedAt: s.started,
    endedAt: s.ended,
    email: s.email ?? '',
    deviceName: s.deviceName ?? '',
    peerId: String(s.peerId ?? ''),
    peerName: s.peerName ?? '',
    endReason: s.endReason ?? null,
    events: (s.events ?? []).map(logEvent)
  }));
  const [, ...body] = csvRows(flat, localStamp, utcOffset, tr);
  const header = [
    tr('team.started'),
    'started_utc_offset',
    tr('team.log.ended'),
    'ended_utc_offset',
    tr('team.technician'),
    tr('team.log.device'),
    tr('team.log.peer'),
    tr('team.name'),
    tr('team.log.endReason'),
    tr('team.log.time'),
    'event_utc_offset',
    tr('team.log.event'),
    tr('team.log.detail')
  ];
  return '\uFEFF' + [header, ...body].map((row) => row.map(csvCell).join(',')).join('\n');
}

export const logJson = (sessions: readonly TeamLogSession[]): string => JSON.stringify(sessions, null, 2);
