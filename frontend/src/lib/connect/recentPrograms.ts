// The icon of a program recently opened on a device, from the program store
// ("tessaline.recentPrograms": device ID → newest-first {name, icon} entries).
import { readKey } from '../storage';

export const RECENT_PROGRAMS_KEY = 'tessaline.recentPrograms';

export function recentProgramIcon(id: string, program: string | null): string | null {
  if (program === null) return null;
  let stored: unknown;
  try {
    stored = JSON.parse(readKey(RECENT_PROGRAMS_KEY) ?? 'null');
  } catch {
    return null;
  }
  if (typeof stored !== 'object' || stored === null || !Object.hasOwn(stored, id)) return null;
  const entries = (stored as Record<string, unknown>)[id];
  if (!Array.isArray(entries)) return null;
  for (const e of entries) {
    if (typeof e === 'object' && e !== null && (e as { name?: unknown }).name === program) {
      const icon = (e as { icon?: unknown }).icon;
      return typeof icon === 'string' ? icon : null;
    }
  }
  return null;
}
