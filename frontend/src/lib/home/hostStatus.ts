// The host's status as the pages follow it, and the clocks of the host panel.

export type HostStatus =
  | { kind: 'connecting' }
  | { kind: 'online'; id?: string | null }
  | { kind: 'offline'; error?: string | null }
  | { kind: 'disabled'; id?: string | null }
  | { kind: 'inSession'; id?: string | null; viewer?: string; since?: number };

export type HostKind = HostStatus['kind'];

const KINDS: readonly string[] = ['connecting', 'online', 'offline', 'disabled', 'inSession'];

/** The status in a backend record, or null when the record is none. */
export function hostStatusOf(value: unknown): HostStatus | null {
  if (value === null || typeof value !== 'object') return null;
  const kind = (value as { kind?: unknown }).kind;
  return typeof kind === 'string' && KINDS.includes(kind) ? (value as HostStatus) : null;
}

/** The device ID a status carries, or null. */
export function statusId(status: HostStatus): string | null {
  if (status.kind !== 'online' && status.kind !== 'disabled' && status.kind !== 'inSession') return null;
  return typeof status.id === 'string' && status.id !== '' ? status.id : null;
}

// The last status any host view saw, so that one made later starts from it.
let last: HostStatus = { kind: 'connecting' };

export const lastHostStatus = (): HostStatus => last;

export function rememberHostStatus(status: HostStatus): void {
  last = status;
}

export const WEB_ORIGIN = 'https://tessaline.app';

const two = (n: number) => String(n).padStart(2, '0');

/** A session's length: "MM:SS", from one hour on "H:MM:SS"; never negative. */
export function sessionClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

/** A recording's length: minutes, a colon and two-digit seconds. */
export function recordingClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}
