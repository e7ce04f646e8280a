// Program mode's phases in the page's viewer session: finding the wanted program, picking one,
// opening it, showing it, and the stalled phases when the host refuses or stays silent.
import * as ipc from '../ipc';
import type { HostApp } from '../pageEvents';
import type { AppMode } from '../session/types';
import type { ViewerSession } from '../session/viewerSession.svelte';
import { matchApp, tooOldForPrograms } from './match';
import { storeRecentProgram } from './recents';

export const ANSWER_MS = 8000;
export const STALLED = ['unsupported', 'noAnswer', 'busy', 'permission'] as const;
const RETRYABLE = new Set(['noAnswer', 'busy', 'permission']);
const WAITING = new Set(['finding', 'picking', 'opening']);

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});

function setPhase(s: ViewerSession, phase: string, change: Partial<AppMode> = {}): void {
  if (s.screen.appMode) s.screen.appMode = { ...s.screen.appMode, ...change, phase };
}

/** After responsive mode was asked: a host still without it after 8 s is too old or silent. */
export function startAnswerTimer(s: ViewerSession): void {
  if (!s.screen.appMode) return;
  const attempt = s.attempt;
  setTimeout(() => {
    const phase = s.screen.appMode?.phase;
    if (attempt !== s.attempt || !s.active || s.screen.deviceScreen || phase === undefined || !WAITING.has(phase)) return;
    s.screen.stalledFrom = phase;
    setPhase(s, tooOldForPrograms(s.hostVersion) ? 'unsupported' : 'noAnswer');
  }, ANSWER_MS);
}

/** A `deviceScreen` event, before the session takes it: off while waiting is a refusal. */
export function onDeviceScreen(s: ViewerSession, on: boolean): void {
  const phase = s.screen.appMode?.phase;
  if (on || phase === undefined || !WAITING.has(phase)) return;
  s.screen.stalledFrom = phase;
  const why = s.screen.refusedWhy;
  setPhase(s, why === 'permission' || why === 'busy' ? why : 'noAnswer');
}

/** An `apps` event, after the session stored the list. */
export function onApps(s: ViewerSession, apps: readonly HostApp[]): void {
  if (s.screen.appMode?.phase !== 'finding') return;
  const app = matchApp(s.screen.appMode.want, apps);
  if (app) {
    openProgram(s, app.id);
    return;
  }
  setPhase(s, 'picking');
  s.screen.refreshWindows();
}

/** A `shownApp` event, after the session stored it: the program's window shows. */
export function onShownApp(s: ViewerSession, icon: string | null): void {
  const mode = s.screen.appMode;
  const shown = s.screen.shownApp;
  if (!mode || !shown || mode.phase === 'picking' || mode.phase === 'finding') return;
  setPhase(s, 'open');
  storeRecentProgram(mode.id, { name: mode.want || shown.app, icon });
}

export function openProgram(s: ViewerSession, appId: number): void {
  if (!s.screen.appMode) return;
  const app = s.screen.hostApps?.find((a) => a.id === appId);
  setPhase(s, 'opening', { want: typeof app?.name === 'string' ? app.name : s.screen.appMode.want });
  quiet(ipc.openApp(appId));
  if (s.screen.deviceScreen) quiet(ipc.appOnly(true));
}

export function openRunning(s: ViewerSession, windowId: number): void {
  if (!s.screen.appMode) return;
  const row = s.screen.hostWindows?.find((w) => w.id === windowId);
  setPhase(s, 'opening', { want: row?.app || null });
  quiet(ipc.showWindow(windowId));
  if (s.screen.deviceScreen) quiet(ipc.appOnly(true));
}

/** From the shown program back to the picker. */
export function pickProgram(s: ViewerSession): void {
  const mode = s.screen.appMode;
  if (mode?.phase !== 'open') return;
  setPhase(s, 'picking', { back: mode.want });
  s.screen.refreshWindows();
  if (s.screen.hostApps === null) s.screen.refreshApps();
}

/** Leaves the picker for the program it came from; false when there is none (the caller leaves). */
export function cancelPick(s: ViewerSession): boolean {
  const mode = s.screen.appMode;
  if (mode?.phase !== 'picking' || !mode.back) return false;
  setPhase(s, 'open', { want: mode.back, back: null });
  return true;
}

/** Asks responsive mode again from a stalled phase. */
export function retryProgram(s: ViewerSession): void {
  const mode = s.screen.appMode;
  if (!mode || !RETRYABLE.has(mode.phase)) return;
  setPhase(s, s.screen.stalledFrom ?? 'finding');
  s.screen.deviceWanted = true;
  s.screen.deviceAsked = false;
  s.screen.askDeviceScreen();
}
