// The team's recording policy as a session view learns it: what counts as a settled answer of
// `recording_policy`, the query that tries up to three times, and when the user's input is held.

/** The answer of `recording_policy`, as far as the session view reads it. */
export interface PolicyAnswer {
  policy: string | null;
  fresh: boolean;
  known: boolean;
  team: boolean;
  account: string | null;
  teamId: number | null;
}

export type PolicyQuery = { state: 'known' | 'unknown' | 'gone'; policy: string | null };

const record = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** The policy text of an answer, or null. */
export function policyOf(answer: unknown): string | null {
  const p = record(answer)?.policy;
  return typeof p === 'string' ? p : null;
}

/** Whether `answer` settles the policy: a fresh one always; a stale one only outside a team, for "required" or none. */
export function policySettled(answer: unknown): boolean {
  const a = record(answer);
  if (!a) return false;
  if (a.fresh === true) return true;
  if (a.known !== true || a.team === true) return false;
  return a.policy === 'required' || a.policy === null || a.policy === undefined;
}

/**
 * Asks up to `tries` times, one try right after the other (a failure counts as no answer):
 * "gone" once `stillWanted` is false, "known" with the first settled answer, else "unknown".
 */
export async function queryRecordingPolicy(
  ask: () => Promise<unknown>,
  stillWanted: () => boolean,
  tries = 3
): Promise<PolicyQuery> {
  let policy: string | null = null;
  for (let i = 0; i < tries; i += 1) {
    let answer: unknown = null;
    try {
      answer = await ask();
    } catch {
      answer = null;
    }
    if (!stillWanted()) return { state: 'gone', policy };
    if (record(answer)) policy = policyOf(answer);
    if (policySettled(answer)) return { state: 'known', policy };
  }
  return { state: 'unknown', policy };
}

/** Whether the user's input is held: always until the policy is known, then while a required recording does not run. */
export function inputHoldWanted(known: boolean, policy: string | null, running: boolean): boolean {
  return known ? policy === 'required' && !running : true;
}

export type RecorderState = 'inactive' | 'recording' | 'paused';

/** A recording may start once the policy is known and is not "off". */
export function mayStartRecording(policy: string | null, known: boolean): boolean {
  return known && policy !== 'off';
}

/** A running recording may be stopped unless the team requires it. */
export function mayStopRecording(policy: string | null): boolean {
  return policy !== 'required';
}

/** What a running recorder should do now: stopped under a known "off", paused while the policy is not known. */
export function pausingAction(
  known: boolean,
  policy: string | null,
  reconnecting: boolean,
  state: RecorderState
): 'pause' | 'resume' | 'stop' | null {
  if (state === 'inactive') return null;
  if (known && policy === 'off') return 'stop';
  if (reconnecting || !known) return state === 'recording' ? 'pause' : null;
  return state === 'paused' ? 'resume' : null;
}

export interface RequiredInputs {
  policy: string | null;
  picture: boolean;
  captureAllowed: boolean;
  closed: boolean;
  tried: boolean;
  running: boolean;
  ran: boolean;
}

/** Under a "required" policy: start the recording once there is a picture, end the session when it cannot run. */
export function requiredAction(s: RequiredInputs): 'start' | 'end' | null {
  if (s.policy !== 'required' || s.closed) return null;
  if (!s.captureAllowed || (s.ran && !s.running)) return 'end';
  if (!s.tried && s.picture) return 'start';
  return null;
}

/** The time a recording has run: whole minutes, a colon, two-digit seconds. */
export function recordingElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}
