// How the device panel reads what a device reports: sizes, percentages, up-times, program
// searches, remote paths and typed package IDs.
import type { ErrandApp } from './errands';

const KiB = 1024;
const MiB = KiB * 1024;
const GiB = MiB * 1024;

/** Memory and disk sizes: GB from 1 GiB on (one decimal below 10), else whole MB. */
export function healthSize(bytes: number): string {
  if (bytes >= GiB) {
    const g = bytes / GiB;
    return g < 10 ? `${g.toFixed(1)} GB` : `${Math.round(g)} GB`;
  }
  return `${Math.round(bytes / MiB)} MB`;
}

/** Sizes of remote files: below 1 MiB in KB (at least 1), else as a memory size. */
export function remoteFileSize(bytes: number): string {
  if (bytes < MiB) return `${Math.max(1, Math.round(bytes / KiB))} KB`;
  return healthSize(bytes);
}

/** Used over total in whole percent; 0 when the total is 0. */
export function usedPercent(used: number, total: number): number {
  return total > 0 ? Math.round((used / total) * 100) : 0;
}

export const percentText = (value: number | null | undefined) => (value === null || value === undefined ? '—' : `${Math.round(value)}%`);

/** Loads are drawn in amber from this percentage on. */
export const HIGH_LOAD = 80;

export type Uptime = { key: 'unattendedList.upDays'; values: { d: number; h: number } } | { key: 'unattendedList.upHours'; values: { h: number; m: number } };

export function uptimeText(seconds: number): Uptime {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor(seconds / 3600);
  if (d > 0) return { key: 'unattendedList.upDays', values: { d, h: h % 24 } };
  return { key: 'unattendedList.upHours', values: { h, m: Math.floor(seconds / 60) % 60 } };
}

/** A running time in seconds, in the language's short unit form: days, else hours, else minutes. */
export function runningFor(seconds: number, lang: string): string {
  if (!(seconds > 0)) return '—';
  const unit = (value: number, u: string) =>
    new Intl.NumberFormat(lang, { style: 'unit', unit: u, unitDisplay: 'short', maximumFractionDigits: 0 }).format(value);
  if (seconds >= 86400) return unit(Math.floor(seconds / 86400), 'day');
  if (seconds >= 3600) return unit(Math.floor(seconds / 3600), 'hour');
  return unit(Math.max(1, Math.floor(seconds / 60)), 'minute');
}

/** The age of a screenshot, relative: seconds below one minute, else minutes. */
export function screenAge(ms: number, lang: string): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const rtf = new Intl.RelativeTimeFormat(lang, { numeric: 'always' });
  return seconds < 60 ? rtf.format(-seconds, 'second') : rtf.format(-Math.floor(seconds / 60), 'minute');
}

const byName = (a: { name: string }, b: { name: string }) => {
  const x = a.name.toLowerCase();
  const y = b.name.toLowerCase();
  return x < y ? -1 : x > y ? 1 : 0;
};

/**
 * The items sorted by name ignoring case; with a search text only those whose name holds every
 * word of it, the ones starting with the first word first.
 */
export function searchByWords<T extends { name: string }>(items: readonly T[], text: string): T[] {
  const sorted = [...items].sort(byName);
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return sorted;
  const hits = sorted.filter((item) => {
    const name = item.name.toLowerCase();
    return words.every((w) => name.includes(w));
  });
  const first = (item: T) => (item.name.toLowerCase().startsWith(words[0]) ? 0 : 1);
  return hits.sort((a, b) => first(a) - first(b));
}

const wordsOnly = (name: string) => ` ${name.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim()} `;

/** Whether an installed program is the one an uninstallable row names. */
export function programMatchesRow(program: string, row: string): boolean {
  const p = program.trim().toLowerCase();
  if (p === row.trim().toLowerCase()) return true;
  const words = wordsOnly(program);
  return words.trim() !== '' && wordsOnly(row).includes(words);
}

export function uninstallRowFor<R extends { name: string }>(program: ErrandApp | { name: string }, rows: readonly R[] | null): R | null {
  return rows?.find((r) => programMatchesRow(program.name, r.name)) ?? null;
}

// ---- remote paths ----

export function isWindowsPath(path: string): boolean {
  return /^[A-Za-z]:/.test(path) || path.includes('\\');
}

export const separatorOf = (path: string) => (isWindowsPath(path) ? '\\' : '/');

export function joinPath(dir: string, name: string): string {
  const sep = separatorOf(dir);
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

export interface Crumb {
  name: string;
  path: string;
}

export function breadcrumbs(path: string): Crumb[] {
  if (isWindowsPath(path)) {
    const parts = path.split('\\').filter(Boolean);
    return parts.map((name, i) => ({ name, path: i === 0 ? `${name}\\` : parts.slice(0, i + 1).join('\\') }));
  }
  const parts = path.split('/').filter(Boolean);
  return [{ name: '/', path: '/' }, ...parts.map((name, i) => ({ name, path: `/${parts.slice(0, i + 1).join('/')}` }))];
}

export interface RootEntryView {
  name: string;
  drive: boolean;
  where: string | null;
}

/** How an entry of the list of roots is shown, from its own text. */
export function rootEntryView(text: string): RootEntryView {
  if (!text.startsWith('/') && !isWindowsPath(text)) return { name: text, drive: false, where: null };
  const crumbs = breadcrumbs(text);
  if (crumbs.length <= 1) return { name: crumbs[0]?.name ?? text, drive: true, where: null };
  return { name: crumbs[crumbs.length - 1].name, drive: false, where: crumbs[crumbs.length - 2].path };
}

/** A new folder's name is usable when, trimmed, it is not empty and names no deeper path. */
export function folderNameOk(name: string): boolean {
  const n = name.trim();
  return n !== '' && !n.includes('/') && !n.includes('\\');
}

// ---- packages and updates ----

export const PACKAGE_ID = /^[A-Za-z0-9._+-]{1,128}$/;

/** The valid package IDs of a typed text, in their first order, each once. */
export function parsePackageIds(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(/[\s,;]+/)) if (PACKAGE_ID.test(piece) && !out.includes(piece)) out.push(piece);
  return out;
}

const RESTART_MARK = ' \u21bb';

/** An update row's detail without its restart mark, and whether it had one. */
export function restartDetail(detail: string): { detail: string; restarts: boolean } {
  return detail.endsWith(RESTART_MARK)
    ? { detail: detail.slice(0, -RESTART_MARK.length), restarts: true }
    : { detail, restarts: false };
}
