// The team session log as the history window and the settings show it: permission records,
// folder and retention choices, the log query, date fields, event details and CSV rows.
import { translate, type Translate } from './i18n';

export const PERMISSION_KEYS = ['control', 'download', 'upload', 'sound', 'microphone', 'admin', 'unattended'] as const;
export type PermissionKey = (typeof PERMISSION_KEYS)[number];
export type PermissionRecord = Record<PermissionKey, boolean>;

export function noPermissions(): PermissionRecord {
  return Object.fromEntries(PERMISSION_KEYS.map((k) => [k, false])) as PermissionRecord;
}

export function withPermission(record: PermissionRecord, key: PermissionKey, on: boolean): PermissionRecord {
  return { ...record, [key]: on };
}

/** A folder choice as a select shows it: null is "all". */
export const folderChoice = (folder: number | null): string => (folder === null ? 'all' : String(folder));

/** A select's folder value read back: "all", non-integers and values of 0 or below are null. */
export function readFolder(value: string | number | null | undefined): number | null {
  if (value === null || value === undefined || value === 'all') return null;
  const n = typeof value === 'number' ? value : value.trim() === '' ? NaN : Number(value);
  return Number.isInteger(n) && n > 0 ? n : null;
}

export const RETENTION_DAYS = [30, 90, 180, 365, 730, 1095, 2555] as const;

export interface LogQuery {
  from?: number | null;
  to?: number | null;
  member?: string | null;
  peer?: string | null;
}

export function logPath({ from, to, member, peer }: LogQuery): string {
  const q = new URLSearchParams();
  if (from !== undefined && from !== null) q.set('from', String(from));
  if (to !== undefined && to !== null) q.set('to', String(to));
  if (member !== undefined && member !== null && member !== '') q.set('member', member);
  const digits = (peer ?? '').replace(/\D/g, '');
  if (digits) q.set('peer', digits);
  const s = q.toString();
  return s ? `/v1/team/log?${s}` : '/v1/team/log';
}

/**
 * A year-month-day date field as UNIX seconds at local midnight; as an end date, the last
 * second of that day. Empty or invalid dates give none.
 */
export function dateToUnix(text: string | null | undefined, end = false): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec((text ?? '').trim());
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  const day = new Date(y, mo, d);
  if (day.getFullYear() !== y || day.getMonth() !== mo || day.getDate() !== d) return null;
  if (!end) return Math.floor(day.getTime() / 1000);
  return Math.floor(new Date(y, mo, d + 1).getTime() / 1000) - 1;
}

export interface LogEvent {
  kind: string;
  at?: number;
  name?: string;
  size?: number;
  sent?: boolean;
  on?: boolean;
  action?: string;
  ok?: boolean;
  permissions?: Partial<PermissionRecord>;
}

export function fileSize(bytes: number): string {
  const MiB = 1024 * 1024;
  if (bytes >= MiB) return `${(bytes / MiB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export function eventDetail(event: LogEvent, tr: Translate = translate): string {
  switch (event.kind) {
    case 'file':
      return [event.name ?? '', fileSize(event.size ?? 0), event.sent ? tr('team.log.sent') : tr('team.log.received')].join(' · ');
    case 'sound':
    case 'microphone':
    case 'recording':
    case 'ai':
      return event.on ? tr('team.log.on') : tr('team.log.off');
    case 'manage':
      return event.ok === false ? `${event.action ?? ''} · ${tr('team.log.failed')}` : (event.action ?? '');
    case 'permissions':
      return PERMISSION_KEYS.filter((k) => event.permissions?.[k] === true)
        .map((k) => tr(`team.perm.${k}`))
        .join(', ');
    default:
      return '';
  }
}

export function eventKindText(kind: string, tr: Translate = translate): string {
  return tr(`team.log.kind.${kind}`, undefined, kind);
}

export interface LogSession {
  startedAt: number;
  endedAt: number;
  email: string;
  deviceName: string;
  peerId: string;
  peerName: string;
  endReason?: string | null;
  events?: LogEvent[];
}

export type TimeFormatter = (unixSeconds: number) => string;

/** The CSV rows of a log: a header row, then one row per event (or one per session without events). */
export function csvRows(sessions: LogSession[], time: TimeFormatter, offset?: TimeFormatter, tr: Translate = translate): string[][] {
  const timed = (label: string) => (offset ? [tr(label), tr('team.log.col.offset')] : [tr(label)]);
  const at = (s: number) => (offset ? [time(s), offset(s)] : [time(s)]);
  const header = [
    ...timed('team.log.col.started'),
    ...timed('team.log.col.ended'),
    tr('team.log.col.email'),
    tr('team.log.col.device'),
    tr('team.log.col.peerId'),
    tr('team.log.col.peerName'),
    tr('team.log.col.endReason'),
    ...timed('team.log.col.time'),
    tr('team.log.col.event'),
    tr('team.log.col.detail')
  ];
  const rows = [header];
  for (const s of sessions) {
    const head = [...at(s.startedAt), ...at(s.endedAt), s.email, s.deviceName, s.peerId, s.peerName, s.endReason ?? ''];
    const events = s.events ?? [];
    if (events.length === 0) {
      rows.push([...head, ...(offset ? ['', ''] : ['']), '', '']);
      continue;
    }
    for (const e of events) rows.push([...head, ...at(e.at ?? 0), eventKindText(e.kind, tr), eventDetail(e, tr)]);
  }
  return rows;
}

/** One CSV text from rows: fields quoted where they hold a comma, quote or line break. */
export function toCsv(rows: string[][]): string {
  const field = (v: string) => (/[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
  return rows.map((r) => r.map(field).join(',')).join('\r\n') + '\r\n';
}
