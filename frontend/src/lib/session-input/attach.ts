// Hooks the keyboard, pointer and wheel of the picture element to the session: DOM events in,
// input events of the session protocol out (through the session, which drops them without the
// control right or while input is held). Pointer moves go out at most once per animation frame.
import type { Rect } from '../video/placement';
import { buttonEvent, isMacPlatform, KeyMapper, type InputEvent, type KeyContext, type KeyLike } from './keys';
import { WheelAccumulator, wheelOf, type WheelLike } from './wheel';

/** What the input needs of the session. */
export interface InputSession {
  sendInput(event: unknown): void;
  readonly permissions: { control: boolean; download: boolean };
  readonly hostOs: string;
}

export interface InputOptions {
  session: InputSession;
  /** The placed picture in client (viewport) CSS pixels, or null while none is shown. */
  placed(): Rect | null;
  /** The local platform's name; navigator.platform when not given. */
  platform?: string;
  /** Runs the clipboard-files paste; without it the paste shortcut goes to the host as it is. */
  paste?: KeyContext['paste'];
  copyAndGet?: KeyContext['copyAndGet'];
  released?: KeyContext['released'];
}

export interface PicturePosition {
  x: number;
  y: number;
}

const BUTTONS = ['Left', 'Middle', 'Right'];

/** The position as fractions of the placed picture, or null outside it. */
export function normalise(clientX: number, clientY: number, rect: Rect | null): PicturePosition | null {
  if (!rect || !(rect.width > 0) || !(rect.height > 0)) return null;
  const x = (clientX - rect.x) / rect.width;
  const y = (clientY - rect.y) / rect.height;
  return x >= 0 && x <= 1 && y >= 0 && y <= 1 ? { x, y } : null;
}

export class PictureInput {
  readonly keys: KeyMapper;
  private readonly wheel = new WheelAccumulator();
  private pendingMove: PicturePosition | null = null;
  private frame: number | null = null;
  private readonly off: (() => void)[] = [];
  /** Turns a picture position into its pointer input (a mirrored popup may lie under it). */
  route: ((pos: PicturePosition) => InputEvent) | null = null;

  constructor(
    readonly el: HTMLElement,
    private readonly options: InputOptions
  ) {
    const platform = options.platform ?? (typeof navigator !== 'undefined' ? navigator.platform : '');
    const s = options.session;
    this.keys = new KeyMapper({
      send: (event) => s.sendInput(event),
      platform: () => platform,
      hostOs: () => s.hostOs,
      control: () => s.permissions.control,
      download: () => s.permissions.download,
      paste: options.paste,
      copyAndGet: options.copyAndGet,
      released: options.released
    });
    const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void) => {
      el.addEventListener(type, fn as EventListener);
      this.off.push(() => el.removeEventListener(type, fn as EventListener));
    };
    on('keydown', (e) => {
      e.preventDefault();
      this.keys.keyDown(e);
    });
    on('keyup', (e) => {
      e.preventDefault();
      this.keys.keyUp(e);
    });
    on('blur', () => this.keys.release());
    on('compositionstart', () => this.keys.compositionStart());
    on('compositionend', (e) => this.keys.compositionEnd(e.data ?? ''));
    on('pointermove', (e) => this.move(e.clientX, e.clientY));
    on('pointerdown', (e) => this.button(e, true));
    on('pointerup', (e) => this.button(e, false));
    on('wheel', (e) => {
      e.preventDefault();
      this.wheelEvent(e);
    });
    on('contextmenu', (e) => e.preventDefault());
    const blur = () => this.keys.release();
    window.addEventListener('blur', blur);
    this.off.push(() => window.removeEventListener('blur', blur));
  }

  get localMac(): boolean {
    return this.keys.mac;
  }

  private send(event: InputEvent): void {
    this.options.session.sendInput(event);
  }

  position(clientX: number, clientY: number): PicturePosition | null {
    return normalise(clientX, clientY, this.options.placed());
  }

  private pointerAt(pos: PicturePosition): InputEvent {
    return this.route ? this.route(pos) : { PointerMove: pos };
  }

  private move(clientX: number, clientY: number): void {
    const pos = this.position(clientX, clientY);
    if (!pos) return;
    this.pendingMove = pos;
    if (this.frame !== null) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      const next = this.pendingMove;
      this.pendingMove = null;
      if (next) this.send(this.pointerAt(next));
    });
  }

  private button(e: PointerEvent, down: boolean): void {
    const name = BUTTONS[e.button];
    if (!name) return;
    if (down) {
      e.preventDefault();
      this.el.focus({ preventScroll: true });
      try {
        this.el.setPointerCapture(e.pointerId);
      } catch {
        // a pointer that is already gone cannot be captured
      }
      this.keys.buttons.add(name);
    } else {
      this.keys.buttons.delete(name);
    }
    const pos = this.position(e.clientX, e.clientY);
    if (pos) this.send(this.pointerAt(pos));
    this.send(buttonEvent(name, down));
  }

  /** A wheel event of the picture or of a mirrored popup. */
  wheelEvent(e: WheelLike): void {
    const amounts = wheelOf(e, this.localMac, this.options.session.hostOs === 'macos', this.wheel);
    if (amounts) this.send({ Wheel: amounts });
  }

  // ---- mirrored popups of the host ----

  popupMove(id: number, x: number, y: number): void {
    this.send({ PopupPointer: { id, x, y } });
  }

  popupButton(id: number, x: number, y: number, button: number, down: boolean): void {
    const name = BUTTONS[button];
    if (!name) return;
    this.send({ PopupPointer: { id, x, y } });
    this.send(buttonEvent(name, down));
  }

  popupKey(e: KeyLike, down: boolean): void {
    if (down) this.keys.keyDown(e);
    else this.keys.keyUp(e);
  }

  /** Sends the host's paste shortcut (after files went over). */
  pasteShortcut(): void {
    this.keys.shortcut('v');
  }

  release(): void {
    this.keys.release();
  }

  detach(): void {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    for (const off of this.off.splice(0)) off();
  }
}
