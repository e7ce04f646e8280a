// The support invitation as the invite dialog reads the account server's answers.

export interface Invitation {
  token: string;
  url: string;
  left?: unknown;
  expires?: unknown;
  mail?: unknown;
  peerId?: unknown;
  revoked?: unknown;
}

export const INVITE_POLL_MS = 3000;
export const COPIED_MS = 1500;

/** An answer with a token and a link, else null. */
export function invitationOf(answer: unknown): Invitation | null {
  if (!answer || typeof answer !== 'object') return null;
  const r = answer as Record<string, unknown>;
  return typeof r.token === 'string' && r.token !== '' && typeof r.url === 'string' ? (r as unknown as Invitation) : null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Seconds of validity left: `left` when it is a number, else `expires` minus `nowMs`. */
export function secondsLeft(record: { left?: unknown; expires?: unknown }, nowMs: number): number {
  if (finite(record.left)) return record.left;
  if (finite(record.expires)) return record.expires - nowMs / 1000;
  return 0;
}

/** Whole minutes to the deadline, rounded up, never below 0. */
export function minutesLeft(deadlineMs: number, nowMs: number): number {
  return Math.max(0, Math.ceil((deadlineMs - nowMs) / 60_000));
}

/** The account server's path of an invitation; the token is one path segment. */
export const invitePath = (token: string, tail = '') => `/v1/team/invites/${encodeURIComponent(token)}${tail}`;
