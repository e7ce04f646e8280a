// The team's recording settings as the account server answers and takes them: the storage form
// read from the stored storage, the body a Save sends, and the sizes shown.

export type StorageKind = 'none' | 's3' | 'azure' | 'smb';
export const STORAGE_KINDS: readonly StorageKind[] = ['none', 's3', 'azure', 'smb'];
export const POLICIES = ['off', 'optional', 'required'] as const;

export interface StorageForm {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  pathStyle: boolean;
  accessKey: string;
  account: string;
  container: string;
  windowsPath: string;
  unixPath: string;
}

const TEXT_FIELDS = ['endpoint', 'region', 'bucket', 'prefix', 'accessKey', 'account', 'container', 'windowsPath', 'unixPath'] as const;

export const emptyForm = (): StorageForm => ({
  endpoint: '',
  region: '',
  bucket: '',
  prefix: '',
  pathStyle: false,
  accessKey: '',
  account: '',
  container: '',
  windowsPath: '',
  unixPath: ''
});

/** The kind and the form of a stored storage (a record or null): texts taken as they are, anything else empty. */
export function formOf(storage: unknown): { kind: string; form: StorageForm } {
  const s = storage !== null && typeof storage === 'object' ? (storage as Record<string, unknown>) : {};
  const form = emptyForm();
  for (const key of TEXT_FIELDS) if (typeof s[key] === 'string') form[key] = s[key] as string;
  form.pathStyle = s.pathStyle === true;
  return { kind: typeof s.kind === 'string' ? s.kind : 'none', form };
}

/** The body of a Save: no storage for "none"; otherwise the kind's fields and the trimmed secret, left out when empty. */
export function storageBody(kind: string, f: StorageForm, secret: string): Record<string, unknown> {
  if (kind === 'none') return { storage: null };
  const storage =
    kind === 's3'
      ? { kind, endpoint: f.endpoint, region: f.region, bucket: f.bucket, prefix: f.prefix, pathStyle: f.pathStyle, accessKey: f.accessKey }
      : kind === 'azure'
        ? { kind, account: f.account, container: f.container, prefix: f.prefix }
        : { kind, windowsPath: f.windowsPath, unixPath: f.unixPath };
  const kept = secret.trim();
  return kept === '' ? { storage } : { storage, secret: kept };
}

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

/** "1.5 GB" from 1 GiB on, else whole megabytes, never below "1 MB". */
export function sizeLabel(bytes: unknown): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  if (n >= GIB) return `${(n / GIB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(n / MIB))} MB`;
}

/** The filled share of the hosted storage, in percent. */
export function usagePercent(used: unknown, quota: unknown): number {
  const u = typeof used === 'number' && used > 0 ? used : 0;
  const q = typeof quota === 'number' ? quota : 0;
  return q > 0 ? Math.min(100, (u / q) * 100) : 0;
}
