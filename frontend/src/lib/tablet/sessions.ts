// The rail's list of recent sessions: the outgoing history entries, newest first, with their
// start time, the peer and a short detail line.
import type { HistoryEntry } from '../history/model';

export const RECENT_SESSIONS = 20;

export interface SessionRow {
  id: number;
  peerId: string;
  name: string;
  when: string;
  detail: string;
}

export interface RowTexts {
  files(n: number): string;
  recorded: string;
}

const startOfDay = (ms: number) => {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

const capital = (s: string) => (s ? s[0].toLocaleUpperCase() + s.slice(1) : s);

/** Today and yesterday by name with the time; older days as day, short month and time. */
export function startText(started: number, now: number, tag: string): string {
  const ms = started * 1000;
  const clock = new Intl.DateTimeFormat(tag, { hour: '2-digit', minute: '2-digit' }).format(ms);
  const days = Math.round((startOfDay(now) - startOfDay(ms)) / 86_400_000);
  if (days === 0 || days === 1) {
    const day = new Intl.RelativeTimeFormat(tag, { numeric: 'auto' }).format(-days, 'day');
    return `${capital(day)} ${clock}`;
  }
  return new Intl.DateTimeFormat(tag, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(ms);
}

/** Whole hours and minutes, at least one minute. */
export function spanText(seconds: number, tag: string): string {
  const minutes = Math.max(1, Math.floor(seconds / 60));
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  const unit = (n: number, u: 'hour' | 'minute') => new Intl.NumberFormat(tag, { style: 'unit', unit: u, unitDisplay: 'short' }).format(n);
  if (h === 0) return unit(m, 'minute');
  return m === 0 ? unit(h, 'hour') : `${unit(h, 'hour')} ${unit(m, 'minute')}`;
}

export function sessionRows(entries: readonly HistoryEntry[], now: number, tag: string, texts: RowTexts): SessionRow[] {
  return entries
    .filter((e) => e.direction === 'outgoing')
    .sort((a, b) => b.started - a.started)
    .slice(0, RECENT_SESSIONS)
    .map((e) => {
      const parts: string[] = [];
      if (e.ended !== null) parts.push(spanText(e.ended - e.started, tag));
      if (e.files?.length) parts.push(texts.files(e.files.length));
      if (e.events?.some((ev) => ev.kind === 'recording' && (ev.detail as { on?: unknown } | null | undefined)?.on === true)) parts.push(texts.recorded);
      const peerId = String(e.peerId);
      return { id: e.id, peerId, name: e.peerName || peerId, when: startText(e.started, now, tag), detail: parts.join(' · ') };
    });
}

/** Whether a device matches the search text: its names by letters, its ID by digits (separators ignored). */
export function matchesQuery(device: { id: string; alias?: string | null; hostName?: string | null }, query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return true;
  const digits = q.replace(/[\s-]/g, '');
  if (/^\d+$/.test(digits) && device.id.replace(/\D/g, '').includes(digits)) return true;
  return [device.alias, device.hostName].some((n) => !!n && n.toLocaleLowerCase().includes(q));
}

export type Presence = 'unknown' | 'online' | 'wakeable' | 'offline';

/** A device's shown presence from the answer for it (none without an answer). */
export function presenceOf(answer: boolean | undefined, wakeable: boolean): Presence {
  if (answer === undefined) return 'unknown';
  if (answer) return 'online';
  return wakeable ? 'wakeable' : 'offline';
}

/** The answer of `presence` by ID (missing entries count as off). */
export function presenceMap(ids: readonly string[], answer: unknown): Map<string, boolean> {
  const list = Array.isArray(answer) ? answer : [];
  return new Map(ids.map((id, i) => [id, list[i] === true]));
}
