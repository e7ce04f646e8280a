// Keyboard input towards the host: which keys are sent and when, how shortcuts are translated
// between a Mac and a PC, which keys are swallowed (handled here, their release not sent) and
// how held keys and buttons are let go when the picture loses the focus.

export type InputEvent = Record<string, unknown>;

/** The part of a DOM keyboard event the mapping reads. */
export interface KeyLike {
  key: string;
  code: string;
  repeat?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

export interface KeyContext {
  /** Sends one input event (the session drops it without control or while input is held). */
  send(event: InputEvent): void;
  /** The local platform's name (navigator.platform). */
  platform(): string;
  /** The host's OS, empty while unknown. */
  hostOs(): string;
  control(): boolean;
  download(): boolean;
  /** The paste shortcut was pressed: run the clipboard-files paste for this code. */
  paste?(code: string): void;
  /** The copy-and-get shortcut was pressed (with the download right). */
  copyAndGet?(): void;
  /** Called at the end of every release. */
  released?(): void;
}

const NEVER_SENT = new Set(['Dead', 'Process', 'Unidentified', 'AltGraph']);
const MODIFIERS = new Set(['Control', 'Meta', 'Alt', 'Shift']);
const LATIN = /^[A-Za-z]$/;

const oneChar = (key: string): boolean => [...key].length === 1;
export const isMacPlatform = (platform: string): boolean => /Mac/.test(platform);

const keyEvent = (key: string, down: boolean): InputEvent => ({ Key: { key, down } });
export const buttonEvent = (button: string, down: boolean): InputEvent => ({ PointerButton: { button, down } });

export class KeyMapper {
  /** Key code → key value sent with its key-down. */
  readonly held = new Map<string, string>();
  /** Key code → key value of keys handled as shortcuts. */
  readonly swallowed = new Map<string, string>();
  readonly buttons = new Set<string>();
  typedTail = '';
  composing = false;
  pasting = false;

  constructor(private readonly ctx: KeyContext) {}

  get mac(): boolean {
    return isMacPlatform(this.ctx.platform());
  }
  get hostMac(): boolean {
    return this.ctx.hostOs() === 'macos';
  }
  get localPrimary(): string {
    return this.mac ? 'Meta' : 'Control';
  }
  get hostPrimary(): string {
    return this.hostMac ? 'Meta' : 'Control';
  }

  private holds(value: string): boolean {
    for (const v of this.held.values()) if (v === value) return true;
    return false;
  }

  private releaseValue(value: string): void {
    for (const [code, v] of [...this.held]) {
      if (v !== value) continue;
      this.held.delete(code);
      this.ctx.send(keyEvent(v, false));
    }
  }

  private primaryAlone(e: KeyLike): boolean {
    return this.mac ? !!e.metaKey && !e.ctrlKey : !!e.ctrlKey && !e.metaKey;
  }

  isPaste(e: KeyLike): boolean {
    if (!this.primaryAlone(e) || e.altKey || e.shiftKey) return false;
    return e.key === 'v' || e.key === 'V' || (e.code === 'KeyV' && !LATIN.test(e.key));
  }

  isCopyAndGet(e: KeyLike): boolean {
    return (this.mac ? !!e.metaKey : !!e.ctrlKey) && !!e.shiftKey && !e.altKey && e.code === 'KeyC';
  }

  /** The letter or digit of a shortcut to translate between a Mac and a PC, else null. */
  crossShortcut(e: KeyLike): string | null {
    const os = this.ctx.hostOs();
    if (!os || this.hostMac === this.mac || e.altKey || !this.primaryAlone(e)) return null;
    const m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(e.code);
    if (!m) return null;
    return m[1] ? m[1].toLowerCase() : m[2];
  }

  keyDown(e: KeyLike): void {
    if (e.key === 'AltGraph') this.releaseValue('Control');
    if (this.mac && e.altKey && !e.ctrlKey && !e.metaKey && oneChar(e.key)) this.releaseValue('Alt');
    if (this.composing || e.isComposing || e.keyCode === 229 || NEVER_SENT.has(e.key)) return;
    if (this.swallowed.has(e.code)) {
      if (e.repeat) return;
      this.swallowed.delete(e.code);
    }
    const control = this.ctx.control();
    if (control && this.isPaste(e)) {
      if (e.repeat || this.pasting) return;
      this.swallowed.set(e.code, e.key);
      if (this.ctx.paste) this.ctx.paste(e.code);
      else this.forwardPaste(e.code);
      return;
    }
    if (control && this.isCopyAndGet(e)) {
      if (e.repeat) return;
      this.swallowed.set(e.code, e.key);
      this.metaGuard();
      this.shortcut('c');
      if (this.ctx.download()) this.ctx.copyAndGet?.();
      return;
    }
    const cross = control ? this.crossShortcut(e) : null;
    if (cross !== null) {
      if (e.repeat) return;
      this.swallowed.set(e.code, e.key);
      this.metaGuard();
      this.shortcut(cross, e.shiftKey ? ['Shift'] : []);
      return;
    }
    const first = this.held.get(e.code);
    if (e.repeat && first !== undefined) {
      this.ctx.send(keyEvent(first, true));
      return;
    }
    this.held.set(e.code, e.key);
    if (oneChar(e.key)) this.typedTail = [...(this.typedTail + e.key)].slice(-32).join('');
    this.ctx.send(keyEvent(e.key, true));
  }

  keyUp(e: KeyLike): void {
    if (this.swallowed.has(e.code)) {
      this.swallowed.delete(e.code);
      return;
    }
    const recorded = this.held.get(e.code);
    if (NEVER_SENT.has(e.key) && recorded === undefined) return;
    const value = recorded ?? e.key;
    this.held.delete(e.code);
    if (this.mac && value === 'Meta') {
      for (const [code, v] of [...this.held]) {
        if (MODIFIERS.has(v)) continue;
        this.held.delete(code);
        this.ctx.send(keyEvent(v, false));
      }
    }
    this.ctx.send(keyEvent(value, false));
  }

  compositionStart(): void {
    this.composing = true;
    this.typedTail = '';
  }

  compositionEnd(text: string): void {
    this.composing = false;
    if (text && !this.typedTail.endsWith(text)) {
      for (const ch of text) {
        this.ctx.send(keyEvent(ch, true));
        this.ctx.send(keyEvent(ch, false));
      }
    }
    this.typedTail = '';
  }

  /** A Windows or Linux host would read a lone Meta as the start menu: tap Control first. */
  metaGuard(): void {
    if (this.hostMac || !this.holds('Meta') || this.holds('Control')) return;
    this.ctx.send(keyEvent('Control', true));
    this.ctx.send(keyEvent('Control', false));
  }

  /** Sends the host's primary modifier with `key`, keeping only the named modifiers held. */
  shortcut(key: string, keep: string[] = []): void {
    const primary = this.hostPrimary;
    const had = this.holds(primary);
    if (!had) this.ctx.send(keyEvent(primary, true));
    for (const [code, v] of [...this.held]) {
      if (!MODIFIERS.has(v) || v === primary || keep.includes(v)) continue;
      this.held.delete(code);
      this.swallowed.set(code, v);
      this.ctx.send(keyEvent(v, false));
    }
    this.ctx.send(keyEvent(key, true));
    this.ctx.send(keyEvent(key, false));
    if (!had) this.ctx.send(keyEvent(primary, false));
  }

  /** Passes a paste shortcut on as a plain paste (no files went). */
  forwardPaste(code: string): void {
    if (this.hostPrimary !== this.localPrimary) {
      this.metaGuard();
      this.shortcut('v');
      return;
    }
    const wasSwallowed = this.swallowed.delete(code);
    const primary = this.hostPrimary;
    const had = this.holds(primary);
    if (!had) this.ctx.send(keyEvent(primary, true));
    this.ctx.send(keyEvent('v', true));
    if (wasSwallowed && had) {
      this.held.set(code, 'v');
      return;
    }
    this.ctx.send(keyEvent('v', false));
    if (!had) this.ctx.send(keyEvent(primary, false));
    if (wasSwallowed) this.swallowed.set(code, 'v');
  }

  /** Lets go of every held button and key towards the host. */
  release(): void {
    for (const b of this.buttons) this.ctx.send(buttonEvent(b, false));
    if (!this.hostMac && !this.holds('Control') && (this.holds('Meta') || this.holds('Alt'))) {
      this.ctx.send(keyEvent('Control', true));
      this.ctx.send(keyEvent('Control', false));
    }
    for (const v of this.held.values()) this.ctx.send(keyEvent(v, false));
    this.held.clear();
    this.buttons.clear();
    this.swallowed.clear();
    this.ctx.released?.();
  }
}
