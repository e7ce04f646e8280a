// The user's favourite programs on devices, kept in local storage. Every write tells the
// window's other parts with the DOM event "tl-favorites-changed".
import { readKey, writeKey } from '../storage';

export interface Favorite {
  /** The device ID, digits. */
  id: string;
  program: string;
  icon: string | null;
  /** The device's name when the favourite was made. */
  host: string;
}

export const FAVORITES_KEY = 'tessaline.favorites';
export const FAVORITES_CHANGED = 'tl-favorites-changed';
export const MAX_FAVORITES = 12;

function isFavorite(v: unknown): v is Favorite {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const f = v as Record<string, unknown>;
  return (
    typeof f.id === 'string' &&
    typeof f.program === 'string' &&
    f.program.trim() !== '' &&
    (f.icon === null || typeof f.icon === 'string') &&
    typeof f.host === 'string'
  );
}

/** The stored list: valid entries only, at most the first 12; unreadable storage reads as none. */
export function readFavorites(): Favorite[] {
  const raw = readKey(FAVORITES_KEY);
  if (raw === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter(isFavorite)
    .slice(0, MAX_FAVORITES)
    .map((f) => ({ id: f.id, program: f.program, icon: f.icon, host: f.host }));
}

export function saveFavorites(list: readonly Favorite[]): void {
  writeKey(FAVORITES_KEY, JSON.stringify(list));
  try {
    globalThis.dispatchEvent?.(new Event(FAVORITES_CHANGED));
  } catch {
    // no window to tell
  }
}

/** Same device, and the same program ignoring blanks around it and case. */
export function sameFavorite(a: Pick<Favorite, 'id' | 'program'>, b: Pick<Favorite, 'id' | 'program'>): boolean {
  return a.id === b.id && a.program.trim().toLowerCase() === b.program.trim().toLowerCase();
}

export function isFavoriteOf(list: readonly Favorite[], entry: Pick<Favorite, 'id' | 'program'>): boolean {
  return list.some((f) => sameFavorite(f, entry));
}

/** The list without `entry` when it holds it, else with it appended (unless the list is full). */
export function toggleFavorite(list: readonly Favorite[], entry: Favorite): Favorite[] {
  if (isFavoriteOf(list, entry)) return list.filter((f) => !sameFavorite(f, entry));
  if (list.length >= MAX_FAVORITES) return [...list];
  return [...list, entry];
}
