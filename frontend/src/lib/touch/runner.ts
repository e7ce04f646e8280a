// Runs the gesture events on the session: client points mapped onto the picture (and onto the
// host's popups), clicks and presses wrapped in the sticky modifiers, scrolling, the local zoom,
// the loupe, the on-screen keyboard and the host's window switcher.
import { buttonEvent, type InputEvent } from '../session-input/keys';
import type { HostPopup } from '../pageEvents';
import { fitPopupRect, routePointer, type Rect, type Size } from '../popups/rects';
import type { GestureEvent, InputMode } from './gestures';
import type { StickyModifiers } from './sticky';
import { isZoomed, keepInView, panView, zoomView, type ViewTransform } from './view';

export interface RunnerDeps {
  send(event: InputEvent): void;
  sticky: StickyModifiers;
  hostOs(): string;
  control(): boolean;
  mode(): InputMode;
  /** The picture as shown (after the local zoom), in client pixels; null while none is shown. */
  picture(): Rect | null;
  /** The view the picture lies in, in client pixels. */
  viewRect(): Rect;
  view(): ViewTransform;
  setView(v: ViewTransform): void;
  /** The host's popups and its main display size. */
  popups(): { main: Size | null; list: readonly HostPopup[] };
  /** The host reports a focused text field. */
  textFocus(): boolean;
  keyboardOpen(): boolean;
  setKeyboard(open: boolean, automatic: boolean): void;
  loupe(at: { x: number; y: number } | null): void;
}

const key = (k: string, down: boolean): InputEvent => ({ Key: { key: k, down } });

/** Where a client point lies on the picture, as fractions, or null outside it. */
export function mapToPicture(x: number, y: number, picture: Rect | null): { x: number; y: number } | null {
  if (!picture || !(picture.width > 0) || !(picture.height > 0)) return null;
  const fx = (x - picture.x) / picture.width;
  const fy = (y - picture.y) / picture.height;
  return fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1 ? { x: fx, y: fy } : null;
}

/** The picture of natural size `natural` fitted (contained) into the element rectangle `box`. */
export function containRect(box: Rect, natural: Size): Rect | null {
  if (!(natural.width > 0) || !(natural.height > 0) || !(box.width > 0) || !(box.height > 0)) return null;
  const s = Math.min(box.width / natural.width, box.height / natural.height);
  const width = natural.width * s;
  const height = natural.height * s;
  return { x: box.x + (box.width - width) / 2, y: box.y + (box.height - height) / 2, width, height };
}

export class TouchRunner {
  /** The trackpad pointer, as fractions of the picture. */
  pointer = { x: 0.5, y: 0.5 };
  /** The last client point sent. */
  lastPoint: { x: number; y: number } | null = null;

  constructor(private readonly d: RunnerDeps) {}

  private out(events: InputEvent[]): void {
    for (const e of events) this.d.send(e);
  }

  private routed(fx: number, fy: number): InputEvent {
    const { main, list } = this.d.popups();
    const fitted = main ? list.map((p) => fitPopupRect(p, main)) : [];
    return routePointer({ x: fx, y: fy }, main, fitted) as InputEvent;
  }

  /** Sends the client point; false when it is off the picture. */
  private sendPoint(x: number, y: number): boolean {
    const at = mapToPicture(x, y, this.d.picture());
    if (!at) return false;
    this.lastPoint = { x, y };
    this.out([this.routed(at.x, at.y)]);
    return true;
  }

  private sendPointer(): void {
    this.out([this.routed(this.pointer.x, this.pointer.y)]);
  }

  run(events: GestureEvent[]): void {
    for (const e of events) this.one(e);
  }

  private one(e: GestureEvent): void {
    const d = this.d;
    const sticky = d.sticky;
    switch (e.type) {
      case 'click': {
        if (e.x !== undefined && e.y !== undefined && !this.sendPoint(e.x, e.y)) return;
        const body = e.button === 'Left' ? [{ Tap: {} }, buttonEvent('Left', true), buttonEvent('Left', false)] : [buttonEvent(e.button, true), buttonEvent(e.button, false)];
        this.out(sticky.around(body));
        if (e.button === 'Left' && d.control() && d.textFocus() && !d.keyboardOpen()) d.setKeyboard(true, true);
        return;
      }
      case 'move':
        this.sendPoint(e.x, e.y);
        return;
      case 'nudge': {
        const pic = d.picture();
        if (!pic || !(pic.width > 0) || !(pic.height > 0)) return;
        const factor = 1 + Math.min(2, Math.hypot(e.dx, e.dy) / 12);
        const clamp = (v: number) => Math.min(1, Math.max(0, v));
        this.pointer = { x: clamp(this.pointer.x + (e.dx * factor) / pic.width), y: clamp(this.pointer.y + (e.dy * factor) / pic.height) };
        this.sendPointer();
        const v = d.view();
        if (isZoomed(v)) {
          const r = d.viewRect();
          const p = { x: pic.x + this.pointer.x * pic.width - r.x, y: pic.y + this.pointer.y * pic.height - r.y };
          d.setView(keepInView(v, r, p));
        }
        return;
      }
      case 'press': {
        if (e.x !== undefined && e.y !== undefined && !this.sendPoint(e.x, e.y)) return;
        const body: InputEvent[] = e.window ? [{ MoveWindow: {} }] : [];
        this.out([...body, ...sticky.begin([buttonEvent('Left', true)])]);
        return;
      }
      case 'release':
        this.out(sticky.end([buttonEvent('Left', false)]));
        return;
      case 'wheel':
        this.out(sticky.alongside([{ Wheel: { dx: e.dx, dy: e.dy } }]));
        return;
      case 'zoom': {
        const r = d.viewRect();
        d.setView(zoomView(d.view(), r, e.factor, e.cx - r.x, e.cy - r.y, e.dx, e.dy));
        return;
      }
      case 'pan':
        d.setView(panView(d.view(), d.viewRect(), e.dx, e.dy));
        return;
      case 'loupe':
        d.loupe({ x: e.x, y: e.y });
        return;
      case 'loupeOff':
        d.loupe(null);
        return;
      case 'keyboard':
        d.setKeyboard(!d.keyboardOpen(), false);
        return;
      case 'taskView': {
        const keys = d.hostOs() === 'macos' ? ['Control', 'ArrowUp'] : ['Meta', 'Tab'];
        this.out([...keys.map((k) => key(k, true)), ...[...keys].reverse().map((k) => key(k, false))]);
        return;
      }
      case 'switchStart':
        this.out([key(this.switcher(), true)]);
        return;
      case 'switchStep':
        this.out(e.back ? [key('Shift', true), key('Tab', true), key('Tab', false), key('Shift', false)] : [key('Tab', true), key('Tab', false)]);
        return;
      case 'switchEnd':
        this.out([key(this.switcher(), false)]);
        return;
    }
  }

  private switcher(): string {
    return this.d.hostOs() === 'macos' ? 'Meta' : 'Alt';
  }
}
