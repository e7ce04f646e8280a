// Made by tools/page-events.mjs from app/viewer/page_events.json: change the list and run
// `npm run events`, never this file.

export interface Permissions {
  control: boolean;
  download: boolean;
  upload: boolean;
  sound: boolean;
  microphone: boolean;
  admin: boolean;
}

export interface HostWindow {
  id: number;
  app: string;
  title: string;
  icon: string | null;
}

export interface HostApp {
  id: number;
  name: string;
  icon: string | null;
}

export interface ManageRow {
  key: string;
  name: string;
  detail: string;
}

export interface HostPopup {
  id: number;
  x: number;
  y: number;
  width: number;
  height: number;
  dialog: boolean;
  title: string;
}

export interface DisplayEntry {
  x: number;
  y: number;
  width: number;
  height: number;
  primary: boolean;
  current: boolean;
}

export interface DirEntry {
  name: string;
  is_dir: boolean;
  size: number;
  modified: number;
}

export interface ClipFile {
  path: string;
  name: string;
  size: number;
}

/** One event of a viewer session's channel, told apart by `kind`. */
export type ViewerEvent =
  | { kind: 'awaitingApproval' }
  | { kind: 'permissions'; permissions: Permissions }
  | { kind: 'hello'; hostName: string; os: string; fingerprint: string; historyStarted: number }
  | { kind: 'hostVersion'; version: string }
  | { kind: 'chat'; text: string }
  | { kind: 'wakeAddresses'; macs: string[] }
  | { kind: 'privacyOff' }
  | { kind: 'privacyLost' }
  | { kind: 'printAsk'; name: string }
  | { kind: 'printing'; name: string }
  | { kind: 'printed'; name: string; error: string | null }
  | { kind: 'capture'; allowed: boolean }
  | { kind: 'textFocus'; field: 'none' | 'text' | 'secret' | 'number' }
  | { kind: 'deviceScreen'; on: boolean }
  | { kind: 'deviceScreenRefused'; reason: string }
  | { kind: 'windows'; windows: HostWindow[] }
  | { kind: 'windowPreview'; id: number; url: string }
  | { kind: 'apps'; apps: HostApp[] }
  | { kind: 'shownApp'; app: string; title: string; icon: string | null }
  | { kind: 'popups'; width: number; height: number; list: HostPopup[] }
  | { kind: 'popupImage'; id: number; url: string }
  | { kind: 'shownClosed' }
  | { kind: 'shownSize'; width: number; height: number }
  | { kind: 'manageable'; actions: string[] }
  | { kind: 'manageDone'; id: number; ok: boolean; reason: string | null }
  | { kind: 'reconnectGrant'; secret: string; validSecs: number }
  | { kind: 'manageList'; id: number; rows: ManageRow[] }
  | { kind: 'micFailed' }
  | { kind: 'stats'; bitrateKbps: number; rttMs: number }
  | { kind: 'throughput'; receivedKbps: number; sentKbps: number }
  | { kind: 'videoConfig'; codec: string; description: number[]; width: number; height: number }
  | { kind: 'cursor'; x: number; y: number; visible: boolean }
  | {
      kind: 'cursorShape';
      id: string;
      width: number;
      height: number;
      hotX: number;
      hotY: number;
      displayWidth: number;
      rgba: number[];
    }
  | { kind: 'displays'; displays: DisplayEntry[] }
  | { kind: 'hostAudioUnavailable' }
  | { kind: 'screenUnavailable' }
  | { kind: 'dirListing'; path: string; parent: string | null; entries: DirEntry[]; error: string | null }
  | {
      kind: 'transfer';
      upload: boolean;
      id: number;
      state: 'started' | 'progress' | 'finished' | 'failed';
      name: string | null;
      size: number | null;
      done: number | null;
      path: string | null;
      reason: string | null;
    }
  | {
      kind: 'clipboardOffer';
      offer: number;
      files: ClipFile[];
      skippedDirs: number;
      truncated: boolean;
      promised: boolean;
    }
  | {
      kind: 'clipboardFilesResult';
      direction: 'toHost' | 'fromHost';
      ok: boolean;
      reason: string | null;
      count: number;
      paths: string[];
    }
  | { kind: 'closed'; reason: string };

export type ViewerEventKind = ViewerEvent['kind'];

/** The event of one kind. */
export type EventOf<K extends ViewerEventKind> = Extract<ViewerEvent, { kind: K }>;
