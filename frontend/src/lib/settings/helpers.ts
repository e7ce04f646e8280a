// Small helpers of the settings dialog that the main window uses too: switches that answer at
// once, two-step confirmations, one-at-a-time runners, clocks, the password rule, the home
// panels' record and a few listeners.
import { emit, listen, type Unlisten } from '$lib/bridge';
import { HOME_PANELS_KEY, type HomePanels } from '$lib/home/panels';
import type { HostStatus } from '$lib/home/hostStatus';
import { readKey, writeKey } from '$lib/storage';

/**
 * Shows the opposite of `current` at once through `set`, then awaits `command` with it; a
 * failure shows `current` again and goes to `onError`.
 */
export async function optimisticToggle(
  current: boolean,
  set: (value: boolean) => void,
  command: (value: boolean) => Promise<unknown>,
  onError?: (error: unknown) => void
): Promise<void> {
  const next = !current;
  set(next);
  try {
    await command(next);
  } catch (e) {
    set(current);
    onError?.(e);
  }
}

/** A second press on the same armed key fires; any other press arms that key. */
export function armTwice<K>(armed: K | null, key: K): { armed: K | null; fire: boolean } {
  return armed === key ? { armed: null, fire: true } : { armed: key, fire: false };
}

/**
 * A runner that does one task at a time: calls while one runs return at once. `onBusy` hears
 * true before each task and false after it, also when it failed.
 */
export function singleFlight(onBusy: (busy: boolean) => void): <T>(task: () => Promise<T>) => Promise<T | undefined> {
  let running = false;
  return async <T>(task: () => Promise<T>) => {
    if (running) return undefined;
    running = true;
    onBusy(true);
    try {
      return await task();
    } finally {
      running = false;
      onBusy(false);
    }
  };
}

const two = (n: number) => String(n).padStart(2, '0');

/** The seconds between `from` and `to` as "MM:SS", or "H:MM:SS" from one hour on. */
export function elapsedClock(from: number, to: number): string {
  const d = Math.max(0, Math.floor(to - from));
  const h = Math.floor(d / 3600);
  const m = Math.floor((d % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(d % 60)}` : `${two(m)}:${two(d % 60)}`;
}

/** A failure as the error line keeps it: a short code, else "unknown". */
export function errorCode(e: unknown): string {
  return typeof e === 'string' && e.length < 40 && e !== '' ? e : 'unknown';
}

export type PasswordRule = 'password_too_short' | 'password_mismatch';

/**
 * The unattended password's rule: at least 4 characters, counted as the host counts them
 * (Unicode scalar values, so an emoji is one), and the repeat must match.
 */
export function passwordRule(password: string, repeat: string): PasswordRule | null {
  if ([...password].length < 4) return 'password_too_short';
  if (password !== repeat) return 'password_mismatch';
  return null;
}

/** Stores the home panels' record and tells every window. */
export function saveHomePanels(panels: HomePanels): Promise<void> {
  writeKey(HOME_PANELS_KEY, JSON.stringify(panels));
  return emit('home-panels-changed', panels).catch(() => {});
}

export const PHONE_HOST_KEY = 'tessaline.phoneHost';

/** A stored "0" means not known yet; anything else, also nothing, means supported. */
export function readPhoneHost(): 'supported' | null {
  return readKey(PHONE_HOST_KEY) === '0' ? null : 'supported';
}

export function savePhoneHost(supported: boolean): void {
  writeKey(PHONE_HOST_KEY, supported ? '1' : '0');
}

export const phoneHostSupported = (status: unknown): boolean => status === null || status === undefined;

/** The digits of `text`, or none when it has none. */
export function digitsOf(text: string | null | undefined): string | null {
  const d = String(text ?? '').replace(/\D/g, '');
  return d === '' ? null : d;
}

/** Whether the host takes connections: any kind but "disabled"; "connecting" keeps `previous`. */
export function hostEnabled(status: HostStatus | null, previous: boolean): boolean {
  if (!status || status.kind === 'connecting') return previous;
  return status.kind !== 'disabled';
}

/** Calls back with the window's width (or height) on every resize. */
export function onWindowSize(prop: 'innerWidth' | 'innerHeight', callback: (value: number) => void): Unlisten {
  const handler = () => callback(window[prop]);
  window.addEventListener('resize', handler);
  return () => window.removeEventListener('resize', handler);
}

/** The shell's "back-button" plug-in event (phones). */
export function onBackButton(callback: () => void): Promise<Unlisten> {
  return listen('back-button', () => callback());
}
