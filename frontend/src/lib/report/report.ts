// The session report window's rules: the target it is opened with, the rows of earlier
// sessions (merged by report chain), the selection of rows, tickets and loaded note files.

export interface ReportTarget {
  peerId: string;
  peerName: string;
  started: number;
  ended: number;
  endReason: string | null;
  cancelable: boolean;
}

export interface ReportSession {
  started: number;
  ended: number;
  endReason: string | null;
}

export interface CandidateReport extends ReportSession {
  chain?: unknown;
  problem?: string;
}

export interface ReportRow {
  sessions: ReportSession[];
  chain: unknown;
  problem: string;
  lastReported: boolean;
  focus: boolean;
}

export const LOOK_BACK_S = 604_800;
export const START_TOLERANCE_S = 2;
export const FOLLOW_ON_GAP_S = 300;
export const NOTE_LIMIT = 4000;
export const NORMAL_END_REASONS = ['viewer_left', 'host_disconnected', 'app_closed'];
export const JIRA_KEY = /^[A-Za-z][A-Za-z0-9_]{0,19}-[1-9][0-9]{0,9}$/;
export const SERVICENOW_TICKET = /^[A-Za-z]{2,8}[0-9]{5,12}$/;

/** The target of the query's "r", or none when it is missing or malformed. */
export function parseTarget(query: string | URLSearchParams): ReportTarget | null {
  const raw = (typeof query === 'string' ? new URLSearchParams(query) : query).get('r');
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const peerId = typeof o.peerId === 'number' ? String(o.peerId) : o.peerId;
  if (typeof peerId !== 'string' || !/^\d{6,12}$/.test(peerId)) return null;
  if (typeof o.started !== 'number' || !Number.isFinite(o.started)) return null;
  if (typeof o.ended !== 'number' || !Number.isFinite(o.ended)) return null;
  return {
    peerId,
    peerName: typeof o.peerName === 'string' ? o.peerName : '',
    started: o.started,
    ended: o.ended,
    endReason: typeof o.endReason === 'string' && o.endReason !== '' ? o.endReason : null,
    cancelable: o.cancelable === true
  };
}

const near = (a: number, b: number) => Math.abs(a - b) <= START_TOLERANCE_S;
const session = (s: ReportSession): ReportSession => ({ started: s.started, ended: s.ended, endReason: s.endReason ?? null });

export function groupReportRows(sessions: readonly ReportSession[], reports: readonly CandidateReport[], focusStart: number): ReportRow[] {
  const left = [...reports];
  const pairs: { s: ReportSession; r: CandidateReport | null }[] = [];
  for (const s of sessions) {
    const i = left.findIndex((r) => near(r.started, s.started));
    pairs.push({ s: session(s), r: i < 0 ? null : left.splice(i, 1)[0] });
  }
  for (const r of left) pairs.push({ s: session(r), r });
  const kept = pairs
    .map((p, i) => [p, i] as const)
    .sort((a, b) => a[0].s.started - b[0].s.started || a[1] - b[1])
    .map(([p]) => p)
    .filter((p) => p.s.started <= focusStart + START_TOLERANCE_S);

  const rows: ReportRow[] = [];
  const chains = new Map<unknown, { row: ReportRow; reports: CandidateReport[] }>();
  for (const { s, r } of kept) {
    const focus = near(s.started, focusStart);
    const chain = r && r.chain !== undefined && r.chain !== null ? r.chain : null;
    const met = chain !== null ? chains.get(chain) : undefined;
    if (met) {
      met.row.sessions.push(s);
      met.reports.push(r!);
      if (focus) met.row.focus = true;
      continue;
    }
    const row: ReportRow = { sessions: [s], chain, problem: '', lastReported: false, focus };
    rows.push(row);
    if (chain !== null) chains.set(chain, { row, reports: [r!] });
  }
  for (const { row, reports: list } of chains.values()) {
    row.problem = list.find((r) => (r.problem ?? '') !== '')?.problem ?? '';
    const last = list[list.length - 1];
    row.lastReported = (last.problem ?? '') !== '' && row.sessions[row.sessions.length - 1].started === last.started;
  }
  return rows;
}

export function toggleReportRow(selected: readonly number[], clicked: number, focus: number): number[] {
  const set = new Set([...selected, focus]);
  if (clicked === focus) return [...set].sort((a, b) => a - b);
  if (set.has(clicked)) {
    set.delete(clicked);
  } else {
    let nearest = focus;
    let best = Infinity;
    for (const i of [...set].sort((x, y) => x - y)) {
      const d = Math.abs(i - clicked);
      if (d < best) {
        best = d;
        nearest = i;
      }
    }
    const [a, b] = nearest < clicked ? [nearest, clicked] : [clicked, nearest];
    for (let i = a; i <= b; ++i) set.add(i);
  }
  return [...set].sort((a, b) => a - b);
}

/** The indexes selected at the start: the focus row, and the row before it when this session follows a broken one. */
export function initialSelection(rows: readonly ReportRow[], target: ReportTarget): number[] {
  const focus = rows.findIndex((r) => r.focus);
  if (focus < 0) return [];
  const before = rows[focus - 1];
  if (before) {
    const last = before.sessions[before.sessions.length - 1];
    if (last.endReason !== null && !NORMAL_END_REASONS.includes(last.endReason) && target.started <= last.ended + FOLLOW_ON_GAP_S) {
      return [focus - 1, focus];
    }
  }
  return [focus];
}

/** Whether a ticket text is acceptable for the connected integrations (an empty one always is). */
export function ticketValid(ticket: string, jira: boolean, servicenow: boolean): boolean {
  const t = ticket.trim();
  return t === '' || (jira && JIRA_KEY.test(t)) || (servicenow && SERVICENOW_TICKET.test(t));
}

/** A field's text after a file was loaded into it, or the error code. */
export function withFileText(field: string, fileText: string): { text: string } | { error: 'file_too_long' } {
  const loaded = fileText.replace(/\r\n?/g, '\n').trim();
  const text = field === '' ? loaded : `${field.trimEnd()}\n\n${loaded}`;
  return text.length > NOTE_LIMIT ? { error: 'file_too_long' } : { text };
}

/** Whole minutes of the sessions, at least 1 (0 without sessions). */
export function sessionsMinutes(sessions: readonly ReportSession[]): number {
  if (sessions.length === 0) return 0;
  return Math.max(1, Math.round(sessions.reduce((sum, s) => sum + Math.max(0, s.ended - s.started), 0) / 60));
}
