// The picture area's short notices and the saved-file toast: one of each at a time, a new one
// replacing the shown one, each leaving a while after it was set.
import type { KeyedText } from './format';

export const NOTICE_MS = 6000;

export interface SavedToast {
  path: string;
  thumbnail: string | null;
  recording: boolean;
}

export class Notices {
  notice = $state<KeyedText | null>(null);
  toast = $state<SavedToast | null>(null);
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;

  show(key: string, values: Record<string, string | number> = {}): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.notice = { key, values };
    this.noticeTimer = setTimeout(() => {
      this.noticeTimer = null;
      this.notice = null;
    }, NOTICE_MS);
  }

  saved(toast: SavedToast): void {
    this.release();
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.toast = toast;
    this.toastTimer = setTimeout(() => this.closeToast(), NOTICE_MS);
  }

  closeToast(): void {
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.toastTimer = null;
    this.release();
    this.toast = null;
  }

  stop(): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.closeToast();
  }

  private release(): void {
    const thumb = this.toast?.thumbnail;
    if (thumb && thumb.startsWith('blob:')) URL.revokeObjectURL(thumb);
  }
}
