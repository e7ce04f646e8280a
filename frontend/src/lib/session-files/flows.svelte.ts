// The session view's paste and drop flows: files on the viewer's clipboard go over when the paste
// shortcut is pressed on the picture, dropped files go over and are pasted at the drop point.
// Plain text pastes stay exactly as they were without files.
import * as ipc from '../ipc';
import type { PictureInput } from '../session-input/attach';
import type { FilesSession } from './files.svelte';
import type { ClipFilesInfo, Drop } from './clipFiles';
import { formatSize } from './format';

export const DROP_CLICK_WAIT_MS = 200;

/** A question the view shows as a confirmation dialog. */
export interface FilesAsk {
  title: { key: string; values: Record<string, string | number> };
  body: { key: string; values: Record<string, string | number> };
  confirm: string;
  answer(yes: boolean): void;
}

export interface FlowDeps {
  session: FilesSession;
  /** Shows a short notice over the picture. */
  notice(key: string, values?: Record<string, string | number>): void;
  /** The host's label for texts. */
  host(): string;
  /** Opens the session files panel. */
  openFiles(): void;
  sleep?(ms: number): Promise<void>;
}

const sleepFor = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class FileFlows {
  /** The open question, or null. */
  ask = $state<FilesAsk | null>(null);
  /** Files are dragged over the window (the drop overlay shows). */
  dragging = $state(false);
  /** The picture's input, once the picture is shown. */
  input: PictureInput | null = null;

  constructor(private readonly deps: FlowDeps) {}

  private get closed(): boolean {
    return this.deps.session.closedReason !== null || !this.deps.session.active;
  }

  private async inspect(run: () => Promise<unknown>): Promise<ClipFilesInfo | null> {
    try {
      const info = (await run()) as ClipFilesInfo | null;
      return info && typeof info === 'object' ? info : null;
    } catch {
      return null;
    }
  }

  /** Asks before a big paste; false when cancelled or the session closed meanwhile. */
  private confirm(info: ClipFilesInfo): Promise<boolean> {
    const el = this.input?.el;
    el?.blur();
    const session = this.deps.session;
    const host = this.deps.host();
    const sessionNo = session.sessionNo;
    return new Promise((resolve) => {
      this.ask = {
        title: { key: 'viewer.clipboardFiles.pasteTitle', values: { count: info.count, host } },
        body: { key: 'viewer.clipboardFiles.pasteBody', values: { size: formatSize(info.totalBytes), host } },
        confirm: 'viewer.clipboardFiles.pasteConfirm',
        answer: (yes) => {
          this.ask = null;
          if (this.closed || session.sessionNo !== sessionNo) return resolve(false);
          el?.focus({ preventScroll: true });
          resolve(yes);
        }
      };
    });
  }

  /** Drops an open question (the session closed). */
  dropAsk(): void {
    this.ask?.answer(false);
  }

  /** The paste shortcut on the picture (its key code), or a retry (null). */
  async paste(code: string | null): Promise<void> {
    const { session } = this.deps;
    const keys = this.input?.keys;
    if (keys) keys.pasting = true;
    const info = await this.inspect(() => ipc.clipboardFilesInspect());
    if (keys) keys.pasting = false;
    const forward = () => {
      if (code !== null) this.input?.keys.forwardPaste(code);
    };
    if (!info || (!(info.count > 0) && !info.skippedDirs && !info.tooMany)) {
      if (code !== null) forward();
      else this.deps.notice('viewer.clipboardFiles.reason.noFiles');
      return;
    }
    if (!session.permissions.upload) {
      forward();
      this.deps.notice('viewer.clipboardFiles.uploadNotAllowed');
      return;
    }
    if (info.tooMany) return this.deps.notice('viewer.clipboardFiles.tooManyToPaste', { max: info.maxFiles });
    if (!(info.count > 0)) return this.deps.notice('viewer.clipboardFiles.foldersNotSent');
    if (session.files.clipBusy) return;
    if (info.skippedDirs) this.deps.notice('viewer.clipboardFiles.foldersNotSent');
    this.input?.keys.metaGuard();
    if (info.needsConfirm) {
      if (!(await this.confirm(info))) return;
    }
    const result = await session.files.clipPaste(info);
    if (result.ok && !this.closed) this.input?.pasteShortcut();
  }

  /** Files dropped on the window; `at` is the drop point on the picture, if on it. */
  async drop(drop: Drop): Promise<void> {
    const { session } = this.deps;
    this.dragging = false;
    if (drop.paths.length === 0 || !session.permissions.upload) return;
    if (!session.permissions.control) {
      this.deps.openFiles();
      await session.files.upload(drop.paths);
      return;
    }
    const info = await this.inspect(() => ipc.filesInspect(drop.paths));
    if (!info) return this.deps.notice('viewer.clipboardFiles.reason.uploadFailed');
    if (info.tooMany) return this.deps.notice('viewer.clipboardFiles.tooManyToPaste', { max: info.maxFiles });
    if (!(info.count > 0))
      return this.deps.notice(info.skippedDirs ? 'viewer.clipboardFiles.foldersNotSent' : 'viewer.clipboardFiles.reason.noFiles');
    if (session.files.clipBusy) return this.deps.notice('viewer.clipboardFiles.reason.busy');
    if (info.skippedDirs) this.deps.notice('viewer.clipboardFiles.foldersNotSent');
    const result = await session.files.dropPaste(drop, info);
    if (!result.ok || this.closed) return;
    if (drop.at) {
      session.sendInput({ PointerMove: drop.at });
      session.sendInput({ PointerButton: { button: 'Left', down: true } });
      session.sendInput({ PointerButton: { button: 'Left', down: false } });
      await (this.deps.sleep ?? sleepFor)(DROP_CLICK_WAIT_MS);
      if (this.closed) return;
    }
    this.input?.pasteShortcut();
  }
}
