// The shortcut dialog's defaults and its one command.
import { createProgramShortcut } from '../ipc';

export const SHORTCUT_NAME_MAX = 80;

/** The name offered: the program, then " · " and the host when that says more. */
export function shortcutName(program: string, host: string): string {
  const h = host.trim();
  const name = h && h.toLowerCase() !== program.trim().toLowerCase() ? `${program} · ${h}` : program;
  return [...name].slice(0, SHORTCUT_NAME_MAX).join('');
}

export type LocalPlatform = 'mac' | 'windows' | 'linux';

export function localPlatform(platform = typeof navigator !== 'undefined' ? navigator.platform : ''): LocalPlatform {
  return /Mac/.test(platform) ? 'mac' : /Win/.test(platform) ? 'windows' : 'linux';
}

export interface ShortcutForm {
  id: string;
  program: string;
  name: string;
  icon: string | null;
  desktop: boolean;
  dock: boolean;
  platform: LocalPlatform;
}

/** Creates the shortcut; true when it was made. */
export async function createShortcut(f: ShortcutForm): Promise<boolean> {
  const label = f.name.trim();
  if (!label) return false;
  try {
    await createProgramShortcut({
      id: f.id,
      program: f.program,
      label,
      icon: f.icon,
      desktop: f.desktop,
      dock: f.platform === 'mac' && f.dock
    });
    return true;
  } catch {
    return false;
  }
}
