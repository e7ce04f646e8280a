// The team address book's data: reading the server's answer, the folder tree with its paths and
// counts, the filter choices, the filtered rows, the presence spacing, the request paths and the
// relative times of the last sessions.

/** An id as the server sent it; kept to send back unchanged. */
export type RawId = string | number;

export interface BookEntry {
  /** The entry id as text (the key in the page). */
  id: string;
  /** The device ID, digits only. */
  peerId: string;
  alias: string;
  /** The folder id as text, or null for none. */
  folder: string | null;
  os: string | null;
  version: string | null;
  lastSeen: number | null;
}

export interface BookFolder {
  id: string;
  name: string;
  parent: string | null;
}

export interface Book {
  entries: BookEntry[];
  folders: BookFolder[];
  canManage: boolean;
  /** The ids as the server sent them, by their text. */
  raw: Map<string, RawId>;
}

/** The deepest folder level shown (0 = company). */
export const MAX_DEPTH = 8;

const text = (v: unknown): string | null => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : null);
const filled = (v: unknown): string | null => {
  const s = text(v);
  return s === null || s === '' ? null : s;
};

/** The book of an answer that carries `entries`, else null. Malformed rows are left out. */
export function parseBook(answer: unknown): Book | null {
  if (answer === null || typeof answer !== 'object' || !Array.isArray((answer as { entries?: unknown }).entries)) return null;
  const a = answer as { entries: unknown[]; folders?: unknown; canManage?: unknown };
  const raw = new Map<string, RawId>();
  const keep = (v: unknown): string | null => {
    const key = text(v);
    if (key !== null) raw.set(key, v as RawId);
    return key;
  };
  const entries: BookEntry[] = [];
  for (const e of a.entries) {
    if (e === null || typeof e !== 'object') continue;
    const r = e as Record<string, unknown>;
    const id = keep(r.id);
    const peerId = String(text(r.peerId) ?? '').replace(/\D/g, '');
    if (id === null || peerId === '') continue;
    const lastSeen = typeof r.lastSeen === 'number' && Number.isFinite(r.lastSeen) ? r.lastSeen : null;
    entries.push({
      id,
      peerId,
      alias: text(r.alias) ?? '',
      folder: r.folder === null || r.folder === undefined ? null : keep(r.folder),
      os: filled(r.os),
      version: filled(r.version),
      lastSeen
    });
  }
  const folders: BookFolder[] = [];
  for (const f of Array.isArray(a.folders) ? a.folders : []) {
    if (f === null || typeof f !== 'object') continue;
    const r = f as Record<string, unknown>;
    const id = keep(r.id);
    if (id === null) continue;
    folders.push({ id, name: text(r.name) ?? '', parent: r.parent === null || r.parent === undefined ? null : keep(r.parent) });
  }
  return { entries, folders, canManage: a.canManage === true, raw };
}

/** The id to send for the key `key`. */
export const rawId = (book: Book | null, key: string): RawId => book?.raw.get(key) ?? key;

export interface TreeRow {
  folder: BookFolder;
  depth: number;
}

/** Depth-first from the companies, children in the book's order, nothing below MAX_DEPTH. */
export function folderTree(folders: readonly BookFolder[]): TreeRow[] {
  const children = new Map<string | null, BookFolder[]>();
  for (const f of folders) {
    const list = children.get(f.parent) ?? [];
    list.push(f);
    children.set(f.parent, list);
  }
  const out: TreeRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const folder of children.get(parent) ?? []) {
      if (seen.has(folder.id)) continue;
      seen.add(folder.id);
      out.push({ folder, depth });
      if (depth < MAX_DEPTH) walk(folder.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

export type FolderIndex = ReadonlyMap<string, BookFolder>;

export const indexFolders = (folders: readonly BookFolder[]): FolderIndex => new Map(folders.map((f) => [f.id, f]));

/** The names from the company down to the folder, at most MAX_DEPTH of them; empty for none. */
export function folderPath(index: FolderIndex, id: string | null): string {
  const names: string[] = [];
  for (let f = id === null ? undefined : index.get(id); f && names.length < MAX_DEPTH; f = f.parent === null ? undefined : index.get(f.parent)) {
    names.push(f.name);
  }
  return names.reverse().join(' / ');
}

/** The folder and every folder below it. */
export function descendants(folders: readonly BookFolder[], id: string): Set<string> {
  const out = new Set([id]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const f of folders) {
      if (f.parent !== null && out.has(f.parent) && !out.has(f.id)) {
        out.add(f.id);
        grew = true;
      }
    }
  }
  return out;
}

export interface Counts {
  /** Entries in each folder or below it. */
  byFolder: Map<string, number>;
  /** Entries without folder. */
  none: number;
}

export function entryCounts(entries: readonly BookEntry[], index: FolderIndex): Counts {
  const byFolder = new Map<string, number>();
  let none = 0;
  for (const e of entries) {
    if (e.folder === null) {
      none += 1;
      continue;
    }
    const seen = new Set<string>();
    for (let id: string | null = e.folder; id !== null && !seen.has(id); id = index.get(id)?.parent ?? null) {
      seen.add(id);
      byFolder.set(id, (byFolder.get(id) ?? 0) + 1);
    }
  }
  return { byFolder, none };
}

const distinct = (values: (string | null)[]) => [...new Set(values.filter((v): v is string => v !== null))].sort();

export const systemsOf = (entries: readonly BookEntry[]) => distinct(entries.map((e) => e.os));
export const versionsOf = (entries: readonly BookEntry[]) => distinct(entries.map((e) => e.version)).reverse();

export interface FolderChoice {
  value: string;
  label: string;
}

/** The tree's folders for selects: two spaces per depth, then "└ " below the companies. */
export const folderChoices = (tree: readonly TreeRow[]): FolderChoice[] =>
  tree.map(({ folder, depth }) => ({ value: folder.id, label: `${'  '.repeat(depth)}${depth > 0 ? '└ ' : ''}${folder.name}` }));

export type StateFilter = 'all' | 'online' | 'offline';

export interface Filters {
  /** "all", "none" (no folder) or a folder id. */
  folder: string;
  state: StateFilter;
  os: string;
  version: string;
  search: string;
}

export const NO_FILTERS: Readonly<Filters> = Object.freeze({ folder: 'all', state: 'all', os: 'all', version: 'all', search: '' });

/**
 * The entries the filters leave, in book order. The search is plain text (never a pattern):
 * contained in the name or the folder path, or, with three digits or more, its digits in the ID.
 */
export function filterEntries(
  book: Book,
  filters: Filters,
  online: ReadonlyMap<string, boolean>,
  index: FolderIndex = indexFolders(book.folders),
  paths: ReadonlyMap<string | null, string> = new Map()
): BookEntry[] {
  const inFolder =
    filters.folder === 'all' || filters.folder === 'none' ? null : descendants(book.folders, filters.folder);
  const q = filters.search.trim().toLowerCase();
  const digits = q.replace(/\D/g, '');
  const pathOf = (folder: string | null) => paths.get(folder) ?? folderPath(index, folder);
  return book.entries.filter((e) => {
    if (filters.folder === 'none' && e.folder !== null) return false;
    if (inFolder && (e.folder === null || !inFolder.has(e.folder))) return false;
    if (filters.state !== 'all' && (online.get(e.peerId) === true) !== (filters.state === 'online')) return false;
    if (filters.os !== 'all' && e.os !== filters.os) return false;
    if (filters.version !== 'all' && e.version !== filters.version) return false;
    if (q === '') return true;
    if (e.alias.toLowerCase().includes(q)) return true;
    if (e.folder !== null && pathOf(e.folder).toLowerCase().includes(q)) return true;
    return digits.length >= 3 && e.peerId.includes(digits);
  });
}

/** How many of state, system and version filter. */
export const activeFilters = (f: Filters) => [f.state, f.os, f.version].filter((v) => v !== 'all').length;

// ---- presence ----

export const PRESENCE_TICK_MS = 30_000;
export const RATE_LIMIT_PAUSE_MS = 5 * 60_000;

/** The spacing of presence checks for a book of `count` entries. */
export const presenceInterval = (count: number) => Math.max(PRESENCE_TICK_MS, count * 100);

/** Whether a check is due at `now` after one at `last` (null: none yet). */
export const presenceDue = (now: number, last: number | null, count: number) =>
  last === null || now - last >= presenceInterval(count) - 1000;

// ---- requests ----

export const BOOK_PATH = '/v1/team/book';
const seg = (id: string) => encodeURIComponent(id);
export const entryPath = (id: string) => `/v1/team/book/entries/${seg(id)}`;
export const folderApiPath = (id: string) => `/v1/team/book/folders/${seg(id)}`;

/** A failure's code: its text without a leading "Error: ". */
export function errorCode(e: unknown): string {
  const s = e instanceof Error ? e.message : typeof e === 'string' ? e : String(e ?? '');
  return s.replace(/^Error: /, '');
}

/** Whether a failure means the account has no team (any more). */
export const isGone = (code: string) => code.includes('no_org') || code.includes('signed_out');

/** The digits of a typed ID, or null when there are fewer than six. */
export function typedDigits(typed: string): string | null {
  const digits = typed.replace(/\D/g, '');
  return digits.length < 6 ? null : digits;
}

// ---- relative time ----

const UNITS: readonly [bound: number, unit: Intl.RelativeTimeFormatUnit, size: number][] = [
  [3600, 'minute', 60],
  [86_400, 'hour', 3600],
  [2_629_800, 'day', 86_400],
  [31_557_600, 'month', 2_629_800]
];
const formats = new Map<string, Intl.RelativeTimeFormat>();

/** `seconds` (UNIX) against `nowMs` in the language `tag`: minutes, hours, days, months or years. */
export function sinceText(seconds: number, nowMs: number, tag: string): string {
  let f = formats.get(tag);
  if (!f) {
    f = new Intl.RelativeTimeFormat(tag, { numeric: 'auto' });
    formats.set(tag, f);
  }
  const d = seconds - nowMs / 1000;
  for (const [bound, unit, size] of UNITS) if (Math.abs(d) < bound) return f.format(Math.round(d / size) || 0, unit);
  return f.format(Math.round(d / 31_557_600), 'year');
}
