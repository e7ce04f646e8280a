// The session's files and clipboard: the host's folder being browsed, the transfers both ways,
// the host's clipboard offer of files and the one clipboard batch that runs at a time.
import * as ipc from '../ipc';
import type { Permissions } from '../ipc';
import type { EventOf, ViewerEvent } from '../pageEvents';
import {
  refused,
  transferKey,
  type ClipBatch,
  type ClipFilesInfo,
  type ClipFilesView,
  type ClipOffer,
  type Direction,
  type Drop,
  type TransferRow
} from './clipFiles';

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});

export interface DirListing {
  path: string;
  parent: string | null;
  entries: unknown[];
  error: string | null;
}

/** What the files store reads of the rest of the session. */
export interface FilesRights {
  readonly permissions: Permissions;
  readonly inputHeld: boolean;
}

/** The session as the files views and flows see it. */
export interface FilesSession extends FilesRights {
  readonly files: FilesStore;
  readonly active: boolean;
  readonly closedReason: string | null;
  readonly sessionNo: number;
  readonly hostOs: string;
  sendInput(event: unknown): void;
}

export class FilesStore {
  listing = $state<DirListing | null>(null);
  listingBusy = $state(false);
  transfers = $state<TransferRow[]>([]);
  clipOffer = $state<ClipOffer | null>(null);
  getNextOffer: ReturnType<typeof setTimeout> | null = null;
  clipBatch = $state<ClipBatch | null>(null);
  private batchSerial = 0;

  constructor(private readonly s: FilesRights) {}

  /** A new dial starts without listing, transfers or offers. */
  reset(): void {
    this.listing = null;
    this.transfers = [];
    this.clipOffer = null;
    this.cancelOfferTimer();
    this.clipBatch = null;
  }

  /** The session ended. */
  ended(): void {
    this.cancelOfferTimer();
  }

  take(event: ViewerEvent): void {
    switch (event.kind) {
      case 'dirListing':
        this.listing = { path: event.path, parent: event.parent, entries: event.entries, error: event.error };
        this.listingBusy = false;
        break;
      case 'transfer':
        this.onTransfer(event);
        break;
      case 'clipboardOffer':
        this.onClipOffer(event);
        break;
      // a batch ends with the answer of its own command
      case 'clipboardFilesResult':
      default:
        break;
    }
  }

  private cancelOfferTimer(): void {
    if (this.getNextOffer !== null) clearTimeout(this.getNextOffer);
    this.getNextOffer = null;
  }

  browse(path: string): void {
    if (!this.s.permissions.download) return;
    this.listingBusy = true;
    quiet(ipc.listDir(path));
  }

  /** Sends files to the host; the transfer ids, or null when refused or failed. */
  async upload(paths: string[]): Promise<unknown> {
    if (paths.length === 0 || !this.s.permissions.upload || this.s.inputHeld) return null;
    try {
      return await ipc.upload(paths);
    } catch {
      return null;
    }
  }

  /** Asks the host for one file; its transfer id, or null. */
  async download(path: string): Promise<unknown> {
    if (this.s.inputHeld) return null;
    try {
      return await ipc.download(path);
    } catch {
      return null;
    }
  }

  cancel(transfer: { id: unknown }): void {
    quiet(ipc.cancelTransfer(transfer.id));
  }

  /** Whether a clipboard batch is running. */
  get clipBusy(): boolean {
    return this.clipBatch?.state === 'running';
  }

  onTransfer(event: EventOf<'transfer'>): void {
    const upload = event.upload;
    const same = (t: TransferRow) => t.id === event.id && t.upload === upload;
    const batch = this.clipBatch;
    if (event.state === 'started') {
      if (batch?.state === 'running' && (batch.direction === 'toHost') === upload) {
        const key = transferKey(upload, event.id);
        if (!batch.transfers.includes(key)) this.clipBatch = { ...batch, transfers: [...batch.transfers, key] };
      }
      const row: TransferRow = {
        id: event.id,
        upload,
        name: event.name ?? '',
        size: event.size ?? 0,
        done: 0,
        state: 'running',
        path: null,
        reason: null
      };
      this.transfers = this.transfers.some(same) ? this.transfers.map((t) => (same(t) ? row : t)) : [row, ...this.transfers];
      return;
    }
    if (!this.transfers.some(same)) return;
    this.transfers = this.transfers.map((t) => {
      if (!same(t)) return t;
      if (event.state === 'progress') return event.done === null ? t : { ...t, done: event.done };
      if (event.state === 'finished') return { ...t, state: 'finished', done: t.size, path: event.path };
      if (event.state === 'failed') return { ...t, state: 'failed', reason: event.reason };
      return t;
    });
  }

  onClipOffer(event: EventOf<'clipboardOffer'>): void {
    const files = event.files;
    const offer: ClipOffer = {
      offer: event.offer,
      files,
      skippedDirs: event.skippedDirs > 0,
      truncated: event.truncated,
      promised: event.promised
    };
    this.clipOffer = files.length > 0 ? offer : null;
    const batch = this.clipBatch;
    if (batch && batch.state !== 'running' && (files.length > 0 || batch.direction === 'fromHost')) this.clipBatch = null;
    if (this.getNextOffer !== null && files.length > 0) {
      this.cancelOfferTimer();
      void this.clipGet();
    }
  }

  /** After the copy shortcut went to the host: fetch what it offers next, else the shown offer. */
  copyAndGet(): void {
    this.cancelOfferTimer();
    const shown = this.clipOffer?.offer ?? null;
    this.getNextOffer = setTimeout(() => {
      this.getNextOffer = null;
      if (shown !== null && this.clipOffer?.offer === shown) void this.clipGet();
    }, 2000);
  }

  async clipGet(): Promise<void> {
    const offer = this.clipOffer;
    if (!offer || this.clipBusy || !this.s.permissions.download || !this.s.permissions.control) return;
    const total = offer.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
    const batch = this.startBatch('fromHost', total, offer.files.length, offer.offer, null);
    let result: ClipFilesView;
    try {
      result = (await ipc.clipboardOfferGet(offer.offer)) as ClipFilesView;
    } catch {
      result = refused('fromHost', 'closed');
    }
    this.endBatch(batch, result);
  }

  /** Sends the clipboard's files and pastes them on the host. */
  clipPaste(info: ClipFilesInfo): Promise<ClipFilesView> {
    return this.runPaste(info, null, () => ipc.clipboardFilesPaste());
  }

  /** Sends dropped files and pastes them on the host. */
  dropPaste(drop: Drop, info: ClipFilesInfo): Promise<ClipFilesView> {
    return this.runPaste(info, drop, () => ipc.filesPaste(drop.paths));
  }

  private async runPaste(info: ClipFilesInfo, drop: Drop | null, run: () => Promise<unknown>): Promise<ClipFilesView> {
    if (this.clipBusy || this.s.inputHeld) return refused('toHost', 'busy');
    const batch = this.startBatch('toHost', Number(info.totalBytes) || 0, Number(info.count) || 0, null, drop);
    let result: ClipFilesView;
    try {
      result = (await run()) as ClipFilesView;
    } catch {
      result = refused('toHost', 'closed');
    }
    this.endBatch(batch, result);
    return result;
  }

  clipCancel(): void {
    if (this.clipBusy) quiet(ipc.clipboardFilesCancel());
  }

  clipDismiss(): void {
    if (this.clipBatch) {
      if (!this.clipBusy) this.clipBatch = null;
    } else {
      this.clipOffer = null;
    }
  }

  startBatch(direction: Direction, total: number, files: number, offer: number | null, dropped: Drop | null): ClipBatch {
    const batch: ClipBatch = { serial: ++this.batchSerial, direction, state: 'running', total, files, offer, transfers: [], reason: null, count: 0, paths: [], dropped };
    this.clipBatch = batch;
    return batch;
  }

  endBatch(batch: ClipBatch, result: ClipFilesView): void {
    const current = this.clipBatch;
    if (!current || current.serial !== batch.serial) return;
    if (result.reason === 'cancelled') {
      this.clipBatch = null;
      return;
    }
    this.clipBatch = {
      ...current,
      state: result.ok ? 'done' : 'failed',
      reason: result.ok ? null : (result.reason ?? null),
      count: Number(result.count) || 0,
      paths: Array.isArray(result.paths) ? result.paths : []
    };
    if (result.ok && batch.direction === 'fromHost' && this.clipOffer?.offer === batch.offer) this.clipOffer = null;
  }
}
