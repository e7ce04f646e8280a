// The rights ticked first when the user accepts an incoming request.
import type { Permissions } from '$lib/ipc';
import { readKey, writeKey } from '$lib/storage';

export const REQUEST_GRANT_KEY = 'tl.requestGrant';

export const DEFAULT_REQUEST_GRANT: Readonly<Permissions> = Object.freeze({
  control: true,
  download: true,
  upload: true,
  sound: true,
  microphone: true,
  admin: false
});

/** The stored choice over the defaults; an unreadable record gives the defaults. */
export function readRequestGrant(): Permissions {
  const grant = { ...DEFAULT_REQUEST_GRANT };
  try {
    const stored: unknown = JSON.parse(readKey(REQUEST_GRANT_KEY) ?? 'null');
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return grant;
    for (const name of Object.keys(grant) as (keyof Permissions)[]) {
      const v = (stored as Record<string, unknown>)[name];
      if (typeof v === 'boolean') grant[name] = v;
    }
  } catch {
    // the defaults stand
  }
  return grant;
}

export function saveRequestGrant(grant: Permissions): void {
  writeKey(REQUEST_GRANT_KEY, JSON.stringify(grant));
}
