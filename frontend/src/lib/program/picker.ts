// What the program picker lists for a search: the open windows, the recent programs (as apps of
// the host) and all apps, and what Enter opens.
import type { HostApp, HostWindow } from '../pageEvents';
import { matchApp } from './match';
import type { RecentProgram } from './recents';

export interface PickerLists {
  windows: HostWindow[];
  recent: HostApp[];
  apps: HostApp[];
}

export function pickerLists(search: string, windows: readonly HostWindow[], apps: readonly HostApp[], recents: readonly RecentProgram[]): PickerLists {
  const q = search.trim().toLowerCase();
  const has = (text: string) => text.toLowerCase().includes(q);
  const running = new Set(windows.map((w) => w.app.toLowerCase()));
  const recent: HostApp[] = [];
  for (const r of recents) {
    const app = matchApp(r.name, apps);
    if (!app || recent.includes(app) || !has(app.name) || running.has(app.name.toLowerCase())) continue;
    recent.push(app);
  }
  return {
    windows: windows.filter((w) => has(w.app) || has(w.title)),
    recent,
    apps: apps.filter((a) => has(a.name))
  };
}

/** What Enter opens: the first open window, else the first recent program, else the first app. */
export function firstChoice(lists: PickerLists): { window: number } | { app: number } | null {
  if (lists.windows.length) return { window: lists.windows[0].id };
  const app = lists.recent[0] ?? lists.apps[0];
  return app ? { app: app.id } : null;
}
