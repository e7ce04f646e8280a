// Theme, transparency and language choices shared by every window: stored locally and
// announced to all windows, so a choice made in one window reaches the others at once.
import { currentWindow, emit, listen, type Unlisten } from './bridge';
import { readKey, writeKey } from './storage';

export type Theme = 'light' | 'dark' | 'system';

export const THEME_KEY = 'tl.theme';
export const GLASS_KEY = 'tl.glass';

export function readTheme(): Theme {
  const v = readKey(THEME_KEY);
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
}

export function saveTheme(choice: Theme): Promise<void> {
  writeKey(THEME_KEY, choice);
  return emit('theme-changed', choice);
}

export function onThemeChanged(callback: (choice: Theme) => void): Promise<Unlisten> {
  return listen<Theme>('theme-changed', (e) => callback(e.payload));
}

export function applyTheme(choice: Theme, systemDark: boolean): void {
  const dark = choice === 'dark' || (choice === 'system' && systemDark);
  document.documentElement.classList.toggle('dark', dark);
  try {
    currentWindow()
      .setTheme(choice === 'system' ? null : choice)
      .catch(() => {});
  } catch {
    // no shell: nothing to tell
  }
}

export function readGlass(touch = false): number {
  if (touch) return 0;
  const stored = readKey(GLASS_KEY);
  if (stored !== null && stored.trim() !== '') {
    const n = Number(stored);
    if (Number.isFinite(n) && n >= 0 && n <= 100) return n;
  }
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  return ua.includes('Linux') ? 0 : 40;
}

export function saveGlass(percent: number): Promise<void> {
  writeKey(GLASS_KEY, String(percent));
  return emit('glass-changed', percent);
}

export function onGlassChanged(callback: (percent: number) => void): Promise<Unlisten> {
  return listen<number>('glass-changed', (e) => callback(e.payload));
}

export function applyGlass(percent: number, root: HTMLElement = document.documentElement): void {
  root.style.setProperty('--tl-solid', String(1 - percent / 100));
}

export function announceLocale(code: string): Promise<void> {
  return emit('locale-changed', code);
}

export function onLocaleChanged(callback: (code: string) => void): Promise<Unlisten> {
  return listen<unknown>('locale-changed', (e) => {
    if (typeof e.payload === 'string') callback(e.payload);
  });
}
