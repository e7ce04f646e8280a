// Shapes and small rules of the files moving between the viewer and the host: transfers,
// clipboard offers and clipboard batches, the answers of the backend and the reason texts.

export type TransferState = 'running' | 'finished' | 'failed';

export interface TransferRow {
  id: number;
  upload: boolean;
  name: string;
  size: number;
  done: number;
  state: TransferState;
  path: string | null;
  reason: string | null;
}

export interface ClipOffer {
  offer: number;
  files: { name: string; size: number }[];
  skippedDirs: boolean;
  truncated: boolean;
  promised: boolean;
}

/** The backend's look at files before they are sent. */
export interface ClipFilesInfo {
  count: number;
  totalBytes: number;
  skippedDirs: boolean;
  tooMany: boolean;
  needsConfirm: boolean;
  maxFiles: number;
}

export type Direction = 'fromHost' | 'toHost';

export interface ClipFilesView {
  direction: Direction;
  ok: boolean;
  reason: string | null;
  count: number;
  paths: string[];
}

/** Files dropped on the picture: their paths and the drop point on the picture, if any. */
export interface Drop {
  paths: string[];
  at: { x: number; y: number } | null;
}

export interface ClipBatch {
  /** Tells batches apart: a batch's answer only ends its own batch. */
  serial: number;
  direction: Direction;
  state: 'running' | 'done' | 'failed';
  total: number;
  files: number;
  offer: number | null;
  transfers: string[];
  reason: string | null;
  count: number;
  paths: string[];
  dropped: Drop | null;
}

export const CONFIRM_BYTES = 200 * 1024 * 1024;

const REASONS = new Set([
  'notAllowed',
  'noFiles',
  'tooMany',
  'noOffer',
  'busy',
  'closed',
  'uploadFailed',
  'downloadFailed',
  'hostTooOld',
  'noReply',
  'unknownFile',
  'clipboardFailed',
  'noSession'
]);
const RETRYABLE = new Set(['busy', 'uploadFailed', 'downloadFailed', 'unknownFile', 'clipboardFailed']);
const SAVED_ONLY = new Set(['hostTooOld', 'noReply']);

export const transferKey = (upload: boolean, id: unknown): string => `${upload}-${id}`;

/** The text key of a failure reason; null for a cancel, which shows nothing. */
export function reasonKey(reason: string | null | undefined): string | null {
  if (reason === 'cancelled') return null;
  return `viewer.clipboardFiles.reason.${reason && REASONS.has(reason) ? reason : 'unknown'}`;
}
export const retryable = (reason: string | null | undefined): boolean => !!reason && RETRYABLE.has(reason);
export const savedOnly = (reason: string | null | undefined): boolean => !!reason && SAVED_ONLY.has(reason);

export const refused = (direction: Direction, reason: string): ClipFilesView => ({
  direction,
  ok: false,
  reason,
  count: 0,
  paths: []
});

/** The batch's progress in whole percent: its transfers' bytes over its total. */
export function batchPercent(batch: ClipBatch, transfers: TransferRow[]): number {
  if (!(batch.total > 0)) return 0;
  let bytes = 0;
  for (const t of transfers) {
    if (!batch.transfers.includes(transferKey(t.upload, t.id))) continue;
    bytes += t.state === 'finished' ? t.size : t.done;
  }
  return Math.min(100, Math.max(0, Math.floor((bytes / batch.total) * 100)));
}
