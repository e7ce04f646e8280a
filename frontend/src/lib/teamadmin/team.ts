// The team administration's data: the organisation record, the custom roles, the address book's
// parts read here, the request paths (every segment taken from data is URL-encoded, so one
// holding "/" is refused by the program instead of addressing a deeper path) and error codes.

export type Role = 'owner' | 'admin' | 'technician';

export interface Member {
  account: string | number;
  email: string;
  role: Role | string;
  /** Unix seconds; null = never signed in; undefined = not reported. */
  lastLogin?: number | null;
  mfa?: boolean;
  customRole?: number | null;
}

export interface Org {
  name?: string;
  role?: string;
  members?: Member[];
  invites?: { email: string }[];
  [key: string]: unknown;
}

export const FLAGS = ['control', 'download', 'upload', 'sound', 'microphone', 'admin', 'unattended'] as const;
export type Flag = (typeof FLAGS)[number];
export type Perms = Record<Flag, boolean>;

export interface CustomRole {
  id: number;
  name: string;
  perms: Perms;
}

export interface BookFolder {
  id: string | number;
  name: string;
  parent: string | number | null;
}

export interface TeamBookAnswer {
  canManage?: boolean;
  folders?: BookFolder[];
  access?: Record<string, (string | number)[]> | null;
  reportMode?: string;
  requireReport?: boolean;
  [key: string]: unknown;
}

/** `base` followed by each segment, URL-encoded. */
export const teamPath = (base: string, ...segments: (string | number)[]): string =>
  base + segments.map((s) => '/' + encodeURIComponent(String(s))).join('');

/** The code of a failed team call: its text without a leading "Error: ", else "failed". */
export function failureCode(e: unknown): string {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
  const code = text.replace(/^Error: /, '').trim();
  return code === '' ? 'failed' : code;
}

export const noPerms = (): Perms => Object.fromEntries(FLAGS.map((f) => [f, false])) as Perms;

/** The roles of an answer's `roles`, malformed ones left out. */
export function rolesOf(answer: unknown): CustomRole[] {
  const list = (answer as { roles?: unknown } | null)?.roles;
  if (!Array.isArray(list)) return [];
  return list
    .filter((r): r is Record<string, unknown> => r !== null && typeof r === 'object' && typeof (r as { id?: unknown }).id === 'number')
    .map((r) => {
      const p = (r.perms ?? {}) as Record<string, unknown>;
      return { id: r.id as number, name: String(r.name ?? ''), perms: Object.fromEntries(FLAGS.map((f) => [f, p[f] === true])) as Perms };
    });
}

/** The answer's organisation record, or null. */
export function orgOf(answer: unknown): Org | null {
  const org = (answer as { org?: unknown } | null)?.org;
  return org !== null && typeof org === 'object' ? (org as Org) : null;
}

export const sameId = (a: unknown, b: unknown): boolean => String(a) === String(b);
