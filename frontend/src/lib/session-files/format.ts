// Paths and sizes as the files panel and the clipboard pill show them.
import { get } from 'svelte/store';
import { languageTag, locale, translate, type Translate } from '../i18n';

/** The host's path separator. */
export const separatorOf = (hostOs: string): string => (hostOs === 'windows' ? '\\' : '/');

/** The full path of an entry of the listing at `path` (empty for the roots). */
export function joinPath(path: string, name: string, hostOs: string): string {
  if (!path) return name;
  const sep = separatorOf(hostOs);
  return path.endsWith(sep) ? path + name : path + sep + name;
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/**
 * Bytes in the interface language: "1023 B", "1.0 KB", "1.5 KB", "10 MB" (in French "1,5 Ko").
 * Divided by 1024 while at least 1024, up to terabytes; no decimals for bytes or from 10 on,
 * else one (cut, not rounded up, so that 10239 bytes stay "9.9 KB").
 */
export function formatSize(bytes: number, tr: Translate = translate): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const lang = languageTag(get(locale));
  if (n < 1024) return `${new Intl.NumberFormat(lang, { useGrouping: false }).format(Math.round(n))} ${tr('files.units.B')}`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const digits = v < 10 ? 1 : 0;
  const cut = Math.floor(v * 10 ** digits) / 10 ** digits;
  const number = new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }).format(cut);
  return `${number} ${tr(`files.units.${UNITS[unit]}`)}`;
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
