// Bringing a session back: after the host restarted and left a grant, the session waits for the
// host to be gone and dials again with the grant's secret; a touch-layout session lost while the
// app was away is dialled again for a while. The session keeps its number, its start and its host
// name across either.
import * as ipc from '../ipc';
import { retryLoop } from './retry';
import type { ViewerSession } from './viewerSession.svelte';

const COME_BACK_GONE_MS = 60000;
const COME_BACK_TRY_WITHIN_MS = 12000;
const COME_BACK_RETRY_MS = 2000;
const RESUME_WINDOW_MS = 30000;
const RESUME_RETRY_MS = 3000;

/** Resume errors worth another try. */
const PASSING_ERRORS = new Set(['timeout', 'connection_lost', 'host_offline', 'server_unreachable', 'p2p_failed']);

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});
const errorText = (e: unknown): string => (e instanceof Error ? `Error: ${e.message}` : String(e));

interface Kept {
  connectedAt: number | null;
  reportStarted: number | null;
  hostName: string;
}

/** Brings the session back after the host restarted and left a grant. */
export async function comeBack(s: ViewerSession): Promise<void> {
  const grant = s.comeBackGrant;
  s.comeBackGrant = null;
  const partner = grant?.partner || s.partnerId;
  if (!grant || !partner) return;
  const kept = keep(s);
  const phone = s.hostOs === '' || s.hostOs === 'ios';
  s.reconnecting = true;
  s.waitingBroadcast = phone;
  s.retry.start();
  const ends = s.ends;
  await dropToken(s);
  const now = Date.now();
  await retryLoop(s.retry, {
    goneBy: phone ? now : now + COME_BACK_GONE_MS,
    until: grant.until,
    gone: async () => {
      try {
        const online = (await ipc.presence([partner])) as unknown;
        return Array.isArray(online) && online[0] === false;
      } catch {
        return false;
      }
    },
    tryOnce: async () => {
      const started = Date.now();
      try {
        await s.open(partner, grant.secret, false, true);
        void ipc.viewerNote('come back: connected', Date.now() - started);
        return 'done';
      } catch (e) {
        const text = errorText(e);
        void ipc.viewerNote(`come back: ${text.slice(0, 50)}`, Date.now() - started);
        return text.includes('wrong_password') ? 'stop' : 'again';
      }
    },
    ...(phone
      ? {
          tryWithin: COME_BACK_TRY_WITHIN_MS,
          giveUp: () => {
            void ipc.viewerNote('come back: given up', COME_BACK_TRY_WITHIN_MS);
            quiet(ipc.cancelConnect());
          },
          retryWait: COME_BACK_RETRY_MS
        }
      : {})
  });
  if (s.ends !== ends) return;
  restore(s, kept);
  if (s.reconnecting && s.token === null) s.closedReason = 'reconnect_failed';
  s.reconnecting = false;
  s.waitingBroadcast = false;
  s.retry.stop();
}

/** Reconnects a touch-layout session that was lost while the app was away. */
export async function resume(s: ViewerSession): Promise<void> {
  const taken = s.lostWhileAway;
  s.lostWhileAway = null;
  if (s.reconnecting) return;
  const key = s.resumeKey;
  if (!key || !s.active || s.partnerId !== key.id) {
    if (taken !== null && s.active) s.closedReason ??= taken;
    return;
  }
  const kept = keep(s);
  s.reconnecting = true;
  s.resuming = true;
  s.retry.start();
  const ends = s.ends;
  await dropToken(s);
  let lastError: string | null = null;
  await retryLoop(s.retry, {
    goneBy: 0,
    until: Date.now() + RESUME_WINDOW_MS,
    retryWait: RESUME_RETRY_MS,
    tryOnce: async () => {
      try {
        await s.open(key.id, key.password, key.remember, false, true);
        return 'done';
      } catch (e) {
        lastError = errorText(e).replace(/^Error: /, '');
        return PASSING_ERRORS.has(lastError) ? 'again' : 'stop';
      }
    }
  });
  if (s.ends !== ends) return;
  restore(s, kept);
  if (s.reconnecting && s.token === null) s.closedReason = lastError ?? taken ?? 'connection_lost';
  s.reconnecting = false;
  s.resuming = false;
  s.retry.stop();
}

function keep(s: ViewerSession): Kept {
  return { connectedAt: s.connectedAt, reportStarted: s.reportStarted, hostName: s.hostName };
}

function restore(s: ViewerSession, kept: Kept): void {
  const fresh = s.connectedAt;
  s.connectedAt =
    s.token !== null && fresh !== null && kept.connectedAt !== null ? Math.min(kept.connectedAt, fresh) : kept.connectedAt;
  if (kept.reportStarted !== null) s.reportStarted = kept.reportStarted;
  if (!s.hostName) s.hostName = kept.hostName;
}

async function dropToken(s: ViewerSession): Promise<void> {
  const token = s.token;
  s.token = null;
  if (token === null) return;
  try {
    await ipc.disconnect(token);
  } catch {
    // the old session is gone either way
  }
}
