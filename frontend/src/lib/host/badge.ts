// The recording badge's clock: when the recording began, and the elapsed time as it shows it.

/** The start from the query's `since` (ms since the epoch); without a usable one (missing, not a
 * number, or 0) the moment the page loaded, `loaded`. */
export function badgeStart(since: string | null, loaded: number): number {
  const n = since === null || since.trim() === '' ? NaN : Number(since);
  return Number.isFinite(n) && n !== 0 ? n : loaded;
}

/** Minutes (counting past 59), a colon, and two-digit seconds. */
export function badgeElapsed(since: number, now: number): string {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
