// Why a connection attempt or a session ended, as the user reads it: each short code the backend
// or the viewer session gives has a text under "errors.<code>"; any other code reads as
// "errors.unknown".

/** The codes with a text of their own. */
export const CONNECT_ERROR_CODES: readonly string[] = Object.freeze([
  'wrong_password',
  'saved_password_wrong',
  'busy',
  'locked_out',
  'host_offline',
  'connection_lost',
  'timeout',
  'version_mismatch',
  'host_disconnected',
  'viewer_left',
  'invalid_id',
  'bad_proof',
  'decoder_unsupported',
  'unknown_token',
  'protocol',
  'relay_denied',
  'p2p_failed',
  'server_unreachable',
  'server_untrusted',
  'rate_limited',
  'rejected',
  'no_answer',
  'try_later',
  'bad_identity',
  'password_only',
  'access_denied',
  'replaced',
  'reconnect_failed',
  'recording_required',
  'invalid_host_key',
  'program_closed',
  'ip_not_allowed',
  'signed_out'
]);

const KNOWN = new Set(CONNECT_ERROR_CODES);

/** Failures to reach the Tessaline server itself, which end when it is reached again. */
export const SERVER_CODES: readonly string[] = Object.freeze(['server_unreachable', 'server_untrusted']);

/** Refusals of wrong passwords, after which the host holds further password attempts off. */
export const HOST_LOCKOUT_CODES: readonly string[] = Object.freeze(['wrong_password', 'saved_password_wrong', 'locked_out']);

/** The code a failed attempt leaves: its text when the failure is one, else "unknown". */
export function failureCode(failure: unknown): string {
  return typeof failure === 'string' ? failure : 'unknown';
}

/**
 * The text key of the error line for `code`, or null when no line shows: no code, or the
 * cooldown (which has a line of its own).
 */
export function errorKey(code: string | null | undefined): string | null {
  if (code === null || code === undefined || code === 'cooldown') return null;
  return KNOWN.has(code) ? `errors.${code}` : 'errors.unknown';
}
