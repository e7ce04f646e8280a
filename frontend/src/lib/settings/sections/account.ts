// The account section's small rules: the account record as the section reads it, and an error
// as it is shown.

export interface AccountRecord {
  signedIn: boolean;
  email: string;
}

/** The passkey wait asks the backend again this long after each empty answer. */
export const PASSKEY_POLL_MS = 2000;

/** An answer of `account_info` or a sign-in step; anything else counts as signed out. */
export function accountOf(answer: unknown): AccountRecord {
  if (!answer || typeof answer !== 'object') return { signedIn: false, email: '' };
  const { signedIn, email } = answer as Record<string, unknown>;
  return { signedIn: signedIn === true, email: typeof email === 'string' ? email : '' };
}

/** A failure as a short code; long texts and anything but a string read as "server_error". */
export function accountErrorCode(e: unknown): string {
  return typeof e === 'string' && e.length < 40 ? e : 'server_error';
}
