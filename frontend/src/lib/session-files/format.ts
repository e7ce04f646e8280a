// Paths and sizes as the files panel and the clipboard pill show them.

/** The host's path separator. */
export const separatorOf = (hostOs: string): string => (hostOs === 'windows' ? '\\' : '/');

/** The full path of an entry of the listing at `path` (empty for the roots). */
export function joinPath(path: string, name: string, hostOs: string): string {
  if (!path) return name;
  const sep = separatorOf(hostOs);
  return path.endsWith(sep) ? path + name : path + sep + name;
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** Bytes as "1023 B", "1.5 KB", "10 MB". */
export function formatSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const shown = v < 10 ? (Math.floor(v * 10) / 10).toFixed(1).replace(/\.0$/, '') : String(Math.floor(v));
  return `${shown} ${UNITS[unit]}`;
}

/** A transfer's progress in whole percent. */
export function transferPercent(t: { size: number; done: number; state: string }): number {
  if (t.size > 0) return Math.min(100, Math.floor((t.done / t.size) * 100));
  return t.state === 'finished' ? 100 : 0;
}

/** The key of a transfer's progress text, or null for the plain percentage. */
export function transferTextKey(t: { state: string; reason: string | null }): string | null {
  if (t.state === 'finished') return 'files.done';
  if (t.state === 'failed') return t.reason === 'cancelled' ? 'files.cancelled' : 'files.failed';
  return null;
}
