// The programs recently opened on each device ("tessaline.recentPrograms": device ID → up to 3
// {name, icon}, newest first). Unreadable values count as empty; failed writes are ignored.
import { RECENT_PROGRAMS_KEY } from '../connect/recentPrograms';
import { readKey, writeKey } from '../storage';
import { similar } from './match';

export interface RecentProgram {
  name: string;
  icon: string | null;
}

const MAX_RECENT = 3;

function readAll(): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(readKey(RECENT_PROGRAMS_KEY) ?? '{}');
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function entries(v: unknown): RecentProgram[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is { name: string; icon?: unknown } => typeof e === 'object' && e !== null && typeof e.name === 'string' && e.name.trim() !== '')
    .map((e) => ({ name: e.name, icon: typeof e.icon === 'string' ? e.icon : null }))
    .slice(0, MAX_RECENT);
}

/** The device's recent programs, newest first. */
export function recentPrograms(id: string): RecentProgram[] {
  const all = readAll();
  return Object.hasOwn(all, id) ? entries(all[id]) : [];
}

/** `list` with `entry` first and no other entry of a similar name, at most 3. */
export function withRecent(list: readonly RecentProgram[], entry: RecentProgram): RecentProgram[] {
  return [entry, ...list.filter((e) => !similar(e.name, entry.name))].slice(0, MAX_RECENT);
}

/** Remembers that `entry` was opened on device `id`. */
export function storeRecentProgram(id: string, entry: RecentProgram): void {
  if (!entry.name.trim()) return;
  const all = readAll();
  const next = { ...all, [id]: withRecent(entries(all[id]), entry) };
  writeKey(RECENT_PROGRAMS_KEY, JSON.stringify(next));
}
