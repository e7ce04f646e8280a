// The recent devices as the pages receive them, and what the list shows of them.
import { formatId } from '$lib/ids';

export type RecentRow = {
  id: number;
  alias: string | null;
  hostName: string;
  os: string;
  /** UNIX seconds. */
  lastConnected: number;
  savedPassword: boolean;
  wakeable: boolean;
};

/** How many rows a group shows until all are asked for. */
export const SHOWN_ROWS = 8;

/** Host names that tell nothing about the device. */
const EMPTY_HOST_NAMES = new Set(['unknown', 'localhost']);

export function displayName(row: Pick<RecentRow, 'id' | 'alias' | 'hostName'>): string {
  return row.alias || row.hostName || formatId(row.id);
}

/** The host name worth a line of its own: only beside an alias, and never an empty one. */
export function shownHostName(row: Pick<RecentRow, 'alias' | 'hostName'>): string | null {
  if (!row.alias) return null;
  const name = row.hostName.trim();
  return name === '' || EMPTY_HOST_NAMES.has(name.toLowerCase()) ? null : name;
}

/** Program mode needs a desktop the program can be picked on. */
export function allowsPrograms(row: Pick<RecentRow, 'os' | 'savedPassword'>): boolean {
  return row.savedPassword && (row.os === '' || row.os === 'windows' || row.os === 'macos');
}

export const isPhone = (os: string) => os === 'android' || os === 'ios';

/** The same device: a link gives its ID as text, the list as a number. */
export const sameId = (row: Pick<RecentRow, 'id'>, id: string | number) =>
  String(row.id) === String(id).replace(/\D/g, '');

/** A row for a device that is not in the list. */
export function placeholderRow(id: string, hostName: string): RecentRow {
  return {
    id: Number(String(id).replace(/\D/g, '')),
    alias: null,
    hostName,
    os: '',
    lastConnected: 0,
    savedPassword: false,
    wakeable: false
  };
}

/** The answer of the list command, keeping only rows of the expected shape. */
export function readRows(answer: unknown): RecentRow[] | null {
  if (!Array.isArray(answer)) return null;
  return answer.filter(
    (r): r is RecentRow =>
      typeof r === 'object' &&
      r !== null &&
      typeof r.id === 'number' &&
      typeof r.hostName === 'string' &&
      (r.alias === null || typeof r.alias === 'string')
  ).map((r) => ({
    id: r.id,
    alias: r.alias,
    hostName: r.hostName,
    os: typeof r.os === 'string' ? r.os : '',
    lastConnected: typeof r.lastConnected === 'number' ? r.lastConnected : 0,
    savedPassword: r.savedPassword === true,
    wakeable: r.wakeable === true
  }));
}
