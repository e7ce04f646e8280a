// AI analyses of past sessions as the account server and the backend report them: which one
// belongs to a session, the mark a list shows for it, and the timeline of its result merged with
// the files the session moved. Also the two helpers pages use on error texts.

/** How far before a session's start its analysis may have started, in seconds. */
export const MATCH_SLACK_S = 120;
export const REFRESH_MS = 4000;
export const STEPS_SHOWN = 6;

export type AnalysisState = 'uploading' | 'running' | 'done' | 'failed';

export interface AnalysisResult {
  summary?: string;
  field?: string;
  problem?: string;
  actions?: string;
  outcome?: string;
  steps?: { t?: unknown; text?: unknown }[];
  notes?: { t?: unknown; text?: unknown }[];
}

/** An analysis record of the account server, as far as pages read it. */
export interface AnalysisRecord {
  id?: unknown;
  started?: number;
  created?: number;
  kind?: string;
  state?: AnalysisState | string;
  error?: string | null;
  result?: AnalysisResult | null;
}

/** The backend's stored status of the analysis of a host's last session. */
export interface LocalStatus {
  peerId: number | string;
  state: AnalysisState | string;
  id: unknown;
  error: string | null;
  started: number;
  ended: number;
  kind: string;
}

export function analysisMatches(analysisStart: number, sessionStart: number, sessionEnd: number): boolean {
  return analysisStart >= sessionStart - MATCH_SLACK_S && analysisStart <= sessionEnd;
}

export function latestAnalysis<T extends AnalysisRecord>(records: readonly T[], sessionStart: number, sessionEnd: number): T | null {
  let best: T | null = null;
  for (const r of records) {
    if (typeof r.started !== 'number' || !analysisMatches(r.started, sessionStart, sessionEnd)) continue;
    if (best === null || (r.created ?? 0) > (best.created ?? 0)) best = r;
  }
  return best;
}

export interface AnalysisTag {
  kind: string;
  busy: boolean;
}

export function analysisTag(records: readonly AnalysisRecord[], sessionStart: number, sessionEnd: number): AnalysisTag | null {
  const a = latestAnalysis(records, sessionStart, sessionEnd);
  if (!a || a.state === 'failed') return null;
  return { kind: a.kind ?? 'ultra', busy: a.state !== 'done' };
}

/** The seconds a step's time label denotes ("1:05", "01:02:03"), or none. */
export function stepSeconds(label: unknown): number | null {
  if (typeof label !== 'string') return null;
  const m = /^(?:(\d+):)?(\d{1,2}):(\d{2})$/.exec(label.trim());
  if (!m) return null;
  const [h, min, s] = [m[1] === undefined ? 0 : Number(m[1]), Number(m[2]), Number(m[3])];
  if (min > 59 || s > 59) return null;
  return h * 3600 + min * 60 + s;
}

/** Elapsed seconds as MM:SS, or H:MM:SS from one hour on. */
export function elapsedLabel(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  const [h, m, s] = [Math.floor(total / 3600), Math.floor((total % 3600) / 60), total % 60];
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export interface TimelineRow {
  at: number;
  label: string;
  text: string;
  exact: boolean;
  file?: { name: string; size: number; sent: boolean };
}

export interface SessionEvent {
  at: number;
  kind: string;
  detail?: unknown;
}

export function analysisTimeline(steps: AnalysisResult['steps'], events: readonly SessionEvent[] | null | undefined, base: number): TimelineRow[] {
  const rows: TimelineRow[] = [];
  let at = base;
  for (const step of steps ?? []) {
    const s = stepSeconds(step?.t);
    if (s !== null) at = base + s;
    rows.push({ at, label: typeof step?.t === 'string' ? step.t : String(step?.t ?? ''), text: String(step?.text ?? ''), exact: false });
  }
  for (const e of events ?? []) {
    const d = e.detail as Record<string, unknown> | null | undefined;
    if (e.kind !== 'file' || !d || typeof d !== 'object' || typeof d.name !== 'string') continue;
    rows.push({
      at: e.at,
      label: elapsedLabel(e.at - base),
      text: d.name,
      exact: true,
      file: { name: d.name, size: typeof d.size === 'number' ? d.size : 0, sent: d.sent === true }
    });
  }
  // A stable sort: steps stay before events of the same second.
  return rows.map((r, i) => [r, i] as const).sort((a, b) => a[0].at - b[0].at || a[1] - b[1]).map(([r]) => r);
}

/** An error as text, without a leading "Error: ". */
export function stripErrorPrefix(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.startsWith('Error: ') ? text.slice('Error: '.length) : text;
}

/** The account states pages hide instead of showing as errors. */
export const isAccountStateError = (code: string): boolean => code === 'signed_out' || code === 'no_org';
