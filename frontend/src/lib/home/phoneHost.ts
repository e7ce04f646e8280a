// What this device can do as a phone host, from the phone-host extension's answers.
import type { Permissions } from '$lib/ipc';

export type PhoneKind = 'android' | 'ios';

/** The phone form a request takes: only a phone that can share its screen has one. */
export function phoneKindOf(status: unknown): PhoneKind | null {
  if (status === null || typeof status !== 'object') return null;
  const { platform, canShare } = status as { platform?: unknown; canShare?: unknown };
  if (canShare !== true) return null;
  return platform === 'android' || platform === 'ios' ? platform : null;
}

/** Whether the viewer's gestures can be carried out, from a status answer. */
export const canControlOf = (status: unknown): boolean =>
  status !== null && typeof status === 'object' && (status as { canControl?: unknown }).canControl === true;

/** What a phone grants on acceptance: control only where it can be carried out and is wanted. */
export function phoneGrant(kind: PhoneKind, canControl: boolean, touchOn: boolean): Permissions {
  return { control: kind === 'android' && canControl && touchOn, download: false, upload: false, sound: true, microphone: true, admin: false };
}

export interface BroadcastSession {
  viewer: string;
  since: number | null;
  waiting: boolean;
}

/** A running broadcast as the iPhone reports it, or null; `micHeard` goes beside it. */
export function broadcastOf(answer: unknown): { session: BroadcastSession; micHeard: boolean } | null {
  if (answer === null || typeof answer !== 'object') return null;
  const { viewer, watchingSince, micHeard } = answer as { viewer?: unknown; watchingSince?: unknown; micHeard?: unknown };
  const since = typeof watchingSince === 'number' && Number.isFinite(watchingSince) ? watchingSince * 1000 : null;
  return { session: { viewer: typeof viewer === 'string' ? viewer : '', since, waiting: since === null }, micHeard: micHeard === true };
}

const two = (n: number) => String(n).padStart(2, '0');

/** The time since `since`: "M:SS", from one hour on "H:MM:SS"; never negative. */
export function elapsedText(since: number, now: number): string {
  const total = Math.max(0, Math.floor((now - since) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
