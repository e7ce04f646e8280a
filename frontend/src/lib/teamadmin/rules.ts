// The team rules' small pieces: the report mode as an answer gives it, the allowed networks'
// normalising, the retention choices and the deployment key's install command.

export const RETENTION_DAYS = [30, 90, 180, 365, 730, 1095, 2555] as const;
export const REPORT_MODES = ['off', 'optional', 'required'] as const;
export const INSTALL_COMMAND = 'Tessaline_x64-setup.exe /S /ENROLL=';

/** The report mode of a record (organisation or book): `reportMode`, else from `requireReport`. */
export function reportModeOf(record: unknown): string {
  const r = (record ?? {}) as { reportMode?: unknown; requireReport?: unknown };
  if (typeof r.reportMode === 'string') return r.reportMode;
  return r.requireReport === true ? 'required' : 'off';
}

/** The parts between white space and commas, without empty ones and repeats, one a line. */
export function normaliseIps(text: string): string {
  const seen = new Set<string>();
  for (const part of text.split(/[\s,]+/)) if (part !== '') seen.add(part);
  return [...seen].join('\n');
}

/** The install command of a key; `masked` shows only its first 6 characters. */
export const installCommand = (key: string, masked = false): string =>
  INSTALL_COMMAND + (masked && key.length > 6 ? key.slice(0, 6) + '…' : key);
