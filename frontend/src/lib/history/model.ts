// The connection history as the history window shows it: entries, the team's reports that
// belong to them, report chains, a session's timeline of bands and marks, and the texts of
// durations, sizes and end reasons.
import type { SessionEvent } from '$lib/analysis/analysis';
import { translate, type Translate } from '$lib/i18n';
import { eventDetail, type LogEvent } from '$lib/teamlog';

export interface HistoryFile {
  name: string;
  size: number;
  sent: boolean;
}

export interface HistoryEntry {
  id: number;
  direction: 'incoming' | 'outgoing' | string;
  peerId: number | string;
  peerName: string;
  started: number;
  ended: number | null;
  endReason: string | null;
  permissions: Record<string, boolean> | null;
  unattended: boolean;
  files: HistoryFile[];
  inputEvents: number;
  foldersBrowsed: number;
  sound: boolean;
  microphone: boolean;
  screenshots: number;
  events: SessionEvent[];
}

export interface TeamReport {
  id?: unknown;
  chain?: unknown;
  email?: string;
  peerId?: string;
  peerName?: string;
  started: number;
  ended: number;
  endReason?: string | null;
  problem?: string;
  actions?: string;
  solved?: boolean;
  outcome?: string;
  followup?: boolean;
  followupNote?: string;
}

/** Seconds of slack on either side when a report's span is laid over a session's. */
export const REPORT_SLACK_S = 90;

export function spansMeet(report: { started: number; ended: number }, started: number, ended: number): boolean {
  return report.started <= ended + REPORT_SLACK_S && started <= report.ended + REPORT_SLACK_S;
}

/** The user's report on an ended outgoing entry; any e-mail counts when none is signed in. */
export function matchReport(entry: HistoryEntry, reports: readonly TeamReport[], myEmail: string | null): TeamReport | null {
  if (entry.direction !== 'outgoing' || entry.ended === null) return null;
  const peer = String(entry.peerId);
  for (const r of reports) {
    if (r.peerId !== peer) continue;
    if (myEmail !== null && r.email !== myEmail) continue;
    if (spansMeet(r, entry.started, entry.ended)) return r;
  }
  return null;
}

/** `match` is the entry's `matchReport` when the caller has it already. */
export function needsReport(
  entry: HistoryEntry,
  reportMode: string,
  reports: readonly TeamReport[],
  myEmail: string | null,
  match?: TeamReport | null
): boolean {
  if (reportMode === 'off' || entry.direction !== 'outgoing' || entry.ended === null) return false;
  return (match === undefined ? matchReport(entry, reports, myEmail) : match) === null;
}

/** Reports grouped by chain, in order of first appearance, each by start (then id). */
export function reportChains(reports: readonly TeamReport[]): Map<unknown, TeamReport[]> {
  const chains = new Map<unknown, TeamReport[]>();
  for (const r of reports) {
    if (r.chain === undefined || r.chain === null) continue;
    const list = chains.get(r.chain);
    if (list) list.push(r);
    else chains.set(r.chain, [r]);
  }
  const byId = (a: unknown, b: unknown) => (typeof a === 'number' && typeof b === 'number' ? a - b : String(a ?? '').localeCompare(String(b ?? '')));
  for (const list of chains.values()) list.sort((a, b) => a.started - b.started || byId(a.id, b.id));
  return chains;
}

export function chainOf(report: TeamReport, chains: Map<unknown, TeamReport[]>): TeamReport[] {
  const list = report.chain === undefined || report.chain === null ? undefined : chains.get(report.chain);
  return list && list.includes(report) ? list : [report];
}

/** Whole minutes of a span, at least 1. */
export const spanMinutes = (started: number, ended: number): number => Math.max(1, Math.round((ended - started) / 60));

export function chainMinutes(chain: readonly TeamReport[]): number {
  return chain.reduce((sum, r) => sum + spanMinutes(r.started, r.ended), 0);
}

// ---- the timeline of one entry ----

export const BAND_KINDS = ['sound', 'microphone', 'recording', 'ai'] as const;
const isBandKind = (kind: string) => (BAND_KINDS as readonly string[]).includes(kind);

export interface TimelineRow extends SessionEvent {
  kind: string;
}

export interface Band {
  kind: string;
  from: number;
  to: number;
  left: number;
  width: number;
}

export interface Mark {
  row: number;
  kind: string;
  left: number;
}

export interface TimelineModel {
  from: number;
  to: number;
  rows: TimelineRow[];
  bands: Band[];
  marks: Mark[];
}

export function timelineModel(started: number, ended: number | null, events: readonly SessionEvent[] | null | undefined, now: number): TimelineModel {
  const from = started;
  const to = Math.max(from, ended ?? now);
  const pos = (t: number) => (to === from ? 0 : Math.min(100, Math.max(0, ((t - from) / (to - from)) * 100)));
  const sorted = [...(events ?? [])].map((e, i) => [e, i] as const).sort((a, b) => a[0].at - b[0].at || a[1] - b[1]).map(([e]) => e);
  const rows: TimelineRow[] = [{ at: from, kind: 'start' }, ...sorted];
  if (ended !== null) rows.push({ at: ended, kind: 'end' });
  const bands: Band[] = [];
  const marks: Mark[] = [];
  const open = new Map<string, number>();
  const band = (kind: string, a: number, b: number) => {
    const left = pos(a);
    bands.push({ kind, from: a, to: b, left, width: pos(b) - left });
  };
  rows.forEach((row, index) => {
    if (row.kind === 'start' || row.kind === 'end') return;
    if (!isBandKind(row.kind)) {
      marks.push({ row: index, kind: row.kind, left: pos(row.at) });
      return;
    }
    const on = (row.detail as { on?: unknown } | null | undefined)?.on === true;
    if (on) {
      if (!open.has(row.kind)) open.set(row.kind, row.at);
      return;
    }
    band(row.kind, open.get(row.kind) ?? from, row.at);
    open.delete(row.kind);
  });
  for (const [kind, at] of open) band(kind, at, to);
  bands.sort((a, b) => a.from - b.from);
  return { from, to, rows, bands, marks };
}

// ---- texts ----

/** The text of how a session ended: its history reason, else its error, else the code. */
export function endReasonText(code: string, tr: Translate = translate): string {
  return tr(`history.reason.${code}`, undefined, tr(`errors.${code}`, undefined, code));
}

/** A duration as MM:SS, or H:MM:SS from one hour on. */
export function durationText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  const [h, m, s] = [Math.floor(total / 3600), Math.floor((total % 3600) / 60), total % 60];
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** Bytes as "512 B", "1.5 KB", "12 MB" … up to TB. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    ++u;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

/** A history or log event in the flat shape of the event detail text. */
export function logEvent(e: SessionEvent): LogEvent {
  const d = e.detail !== null && typeof e.detail === 'object' && !Array.isArray(e.detail) ? (e.detail as Record<string, unknown>) : {};
  const flat = { ...d, kind: e.kind, at: e.at } as LogEvent;
  if (e.kind === 'permissions' && !('permissions' in d)) flat.permissions = d as LogEvent['permissions'];
  return flat;
}

export const eventText = (e: SessionEvent, tr: Translate = translate): string => eventDetail(logEvent(e), tr);
