// The session's chat: its lines, the panel and its unread count, and the notes a viewer may send
// while the host's user decides.
import { appendChatLine, preNoteAllowed } from '../chat/lines';
import * as ipc from '../ipc';
import type { ChatLine, ViewerEvent } from './types';

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});

/** What the chat reads of the rest of the session. */
export interface ChatSession {
  readonly active: boolean;
  readonly awaitingApproval: boolean;
}

export class ChatStore {
  open = $state(false);
  lines = $state<ChatLine[]>([]);
  unread = $state(0);
  /** The times of the notes sent while the host's user decides. */
  preNotes: number[] = [];
  /** The session's chat channel, known from the start of a dial. */
  token: number | null = null;

  constructor(private readonly s: ChatSession) {}

  /** A new dial starts an empty chat. */
  reset(): void {
    this.preNotes = [];
    this.open = false;
    this.lines = [];
    this.unread = 0;
    this.token = null;
  }

  take(event: ViewerEvent): void {
    if (event.kind !== 'chat') return;
    this.lines = appendChatLine(this.lines, { mine: false, text: event.text, at: Date.now() });
    if (this.s.active) this.open = true;
    if (!this.open) this.unread += 1;
  }

  toggle(): void {
    this.open = !this.open;
    if (this.open) this.unread = 0;
  }

  /** Sends a chat line; false when it could not go out. */
  send(text: string): boolean {
    const token = this.token;
    if (token === null || !text.trim()) return false;
    const now = Date.now();
    if (this.s.awaitingApproval) {
      if (!preNoteAllowed(this.preNotes, now).ok) return false;
      this.preNotes = [...this.preNotes, now];
    }
    this.lines = appendChatLine(this.lines, { mine: true, text, at: now });
    quiet(ipc.viewerChat(token, text));
    return true;
  }
}
