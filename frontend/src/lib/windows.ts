// Closing the current window, and the one settings window with its tabs.
import { createWebviewWindow, currentWindow, emit, emitTo, listen, windowByLabel, type Unlisten } from './bridge';

export const SETTINGS_TABS = [
  'general',
  'connection',
  'incoming',
  'appearance',
  'sound',
  'account',
  'about',
  'members',
  'roles',
  'team',
  'recordings',
  'integrations'
] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export const CLOSE_DELAY_MS = 300;

/** Hides the current window and destroys it 300 ms later, so the page's last work is unseen. */
export async function closeWindow(): Promise<void> {
  const w = currentWindow();
  await w.hide().catch(() => {});
  setTimeout(() => void w.destroy().catch(() => {}), CLOSE_DELAY_MS);
}

/** Takes over the current window's close request: `callback` runs first, then `closeWindow`. */
export function closeOnRequest(callback?: () => unknown): Promise<Unlisten> {
  return currentWindow().onCloseRequested(async () => {
    try {
      await callback?.();
    } finally {
      await closeWindow();
    }
  });
}

export function settingsUrl(tab?: string | null): string {
  return tab ? `/settings?tab=${tab}` : '/settings';
}

export function parseSettingsTab(query: string | URLSearchParams): SettingsTab | null {
  const params = typeof query === 'string' ? new URLSearchParams(query) : query;
  const tab = params.get('tab');
  return tab !== null && (SETTINGS_TABS as readonly string[]).includes(tab) ? (tab as SettingsTab) : null;
}

export function keepSettingsTab<T extends string>(
  tab: T | null,
  allowed: readonly string[],
  known: boolean,
  fallback: T
): T | null {
  if (tab === null || !known || allowed.includes(tab)) return tab;
  return fallback;
}

export const SETTINGS_LABEL = 'settings';

/**
 * Shows the settings window, on `tab` when one is given: an open window is switched to the tab
 * and brought forward; otherwise a new one is made (hidden: the page shows it when ready).
 */
export async function openSettingsWindow(title: string, tab?: string | null): Promise<void> {
  const existing = await windowByLabel(SETTINGS_LABEL);
  if (existing) {
    if (tab) await emitTo(SETTINGS_LABEL, 'settings-show-tab', tab).catch(() => {});
    await existing.show().catch(() => {});
    await existing.unminimize().catch(() => {});
    await existing.setFocus().catch(() => {});
    return;
  }
  await createWebviewWindow(SETTINGS_LABEL, {
    url: settingsUrl(tab),
    title,
    width: 880,
    height: 820,
    minWidth: 440,
    minHeight: 480,
    center: true,
    resizable: true,
    visible: false,
    transparent: true,
    windowEffects: { effects: ['sidebar', 'mica'], state: 'followsWindowActiveState' }
  });
}

export function announceSettingsClosed(): Promise<void> {
  return emit('settings-window-closed');
}

export function onSettingsShowTab(callback: (tab: string) => void): Promise<Unlisten> {
  return listen<string>('settings-show-tab', (e) => callback(e.payload));
}

export function onSettingsClosed(callback: () => void): Promise<Unlisten> {
  return listen('settings-window-closed', () => callback());
}
