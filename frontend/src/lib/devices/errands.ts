// What a device can be asked without a screen session: the errand records the backend takes and
// answers, which operating systems offer which group of errands, and the failure codes a device
// can answer with.

export type ErrandAsk =
  | { kind: 'screenshot' | 'running' | 'installed' | 'health' | 'programs' | 'upgrades' | 'systemUpdates' }
  | { kind: 'quit'; pid: number }
  | { kind: 'open'; id: number }
  | { kind: 'power'; action: PowerAction }
  | { kind: 'listDir' | 'delete' | 'makeDir'; path: string }
  | { kind: 'uninstall'; key: string }
  | { kind: 'upgrade'; keys: string[] }
  | { kind: 'systemUpdate'; keys: string[]; restart: boolean }
  | { kind: 'packages'; ids: string[] };

export type ErrandTransfer = { kind: 'put'; file: string; dir: string } | { kind: 'fetch'; path: string };

export interface ErrandApp {
  id: number;
  name: string;
  icon: string | null;
  memory: number;
  cpu: number;
  runtime: number;
}

export interface Health {
  cpu: number | null;
  gpu: number | null;
  ramUsed: number;
  ramTotal: number;
  diskUsed: number;
  diskTotal: number;
  cpuTemp: number | null;
  gpuTemp: number | null;
  uptime: number;
}

export interface ManageRow {
  key: string;
  name: string;
  detail: string;
}

export interface DirEntry {
  name: string;
  is_dir: boolean;
  size: number;
}

export interface DirListing {
  path: string;
  parent?: string | null;
  entries: DirEntry[];
  error: string | null;
}

export type ErrandReply =
  | { kind: 'screenshot'; picture: string | null }
  | { kind: 'running' | 'installed'; apps: ErrandApp[] }
  | ({ kind: 'health' } & Health)
  | { kind: 'rows'; rows: ManageRow[] }
  | { kind: 'dir'; listing: DirListing }
  | { kind: 'done'; ok: boolean; reason: string };

export type PowerAction = 'restart' | 'sleep' | 'shutdown';

/** A saved device as the recent-device list gives it (fields the panels do not read may be missing). */
export interface DeviceRow {
  id: string | number;
  alias?: string | null;
  hostName?: string | null;
  os?: unknown;
  wakeable?: unknown;
  savedPassword?: unknown;
}

export const osOf = (device: DeviceRow): string => (typeof device.os === 'string' ? device.os : '');
export const isWakeable = (device: DeviceRow): boolean => device.wakeable === true;

export type Capability =
  | 'screen'
  | 'running'
  | 'apps'
  | 'files'
  | 'systemUpdates'
  | 'appUpdates'
  | 'packages'
  | 'install'
  | 'programs'
  | 'power';

const WMAC = ['windows', 'macos'];
const DESKTOPS = ['windows', 'macos', 'linux'];

// Which operating systems offer which group; "any" is every value, an unknown one too.
const CAPABILITIES: Readonly<Record<Capability, readonly string[] | 'any'>> = {
  screen: DESKTOPS,
  running: WMAC,
  apps: WMAC,
  files: 'any',
  systemUpdates: WMAC,
  appUpdates: ['windows'],
  packages: WMAC,
  install: DESKTOPS,
  programs: ['windows'],
  power: DESKTOPS
};

export function can(os: string | null | undefined, capability: Capability): boolean {
  const systems = CAPABILITIES[capability];
  return systems === 'any' || systems.includes(os ?? '');
}

const INSTALLER_TYPES: Readonly<Record<string, readonly string[]>> = {
  windows: ['exe', 'msi'],
  macos: ['dmg', 'pkg', 'mpkg', 'zip'],
  linux: ['AppImage']
};

export function installerTypes(os: string | null | undefined): readonly string[] {
  return INSTALLER_TYPES[os ?? ''] ?? [];
}

/** The last component of a local or remote path. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** Whether `os` takes the file as an installer (its type compared ignoring case). */
export function takesInstaller(os: string | null | undefined, file: string): boolean {
  const name = baseName(file);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  const type = name.slice(dot + 1).toLowerCase();
  return installerTypes(os).some((t) => t.toLowerCase() === type);
}

export type TabName = 'general' | 'apps' | 'files' | 'updates' | 'setup';

export function tabsFor(os: string | null | undefined): TabName[] {
  const tabs: TabName[] = ['general'];
  if (can(os, 'apps')) tabs.push('apps');
  if (can(os, 'files')) tabs.push('files');
  if (can(os, 'systemUpdates') || can(os, 'appUpdates')) tabs.push('updates');
  if (can(os, 'install') || can(os, 'packages') || can(os, 'programs')) tabs.push('setup');
  return tabs;
}

const KNOWN_ERRORS = new Set(['host_too_old', 'no_password', 'signed_out', 'wrong_password', 'busy']);
const NOT_ASLEEP = new Set(['host_too_old', 'no_password', 'signed_out']);

/** The text key of a failed errand's code. */
export function errandErrorKey(code: string): string {
  return `unattendedList.error.${KNOWN_ERRORS.has(code) ? code : 'unreachable'}`;
}

/** Whether a failure may come from a sleeping or unreachable device, so waking it may help. */
export function failureOffersWake(code: string): boolean {
  return !NOT_ASLEEP.has(code);
}

/** The failure code of a rejected call: its text, or "unexpected" for anything else. */
export function failureCode(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return 'unexpected';
}

export const lastReply = (replies: ErrandReply[]) => replies[replies.length - 1];
