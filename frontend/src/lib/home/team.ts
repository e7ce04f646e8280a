// Team calls' failures as the home screen's dialogs show them.

/** The code of a failed team call: its text without a leading "Error: ", else "failed". */
export function teamErrorCode(e: unknown): string {
  if (typeof e !== 'string' || e === '') return 'failed';
  return e.startsWith('Error: ') ? e.slice('Error: '.length) : e;
}
