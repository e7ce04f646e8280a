// The bars' auto-hiding: they show when it turns on and leave after a while; a bar in use (pointer
// over it, a button held in it, the More menu or a drop-down open) keeps them; a pointer resting
// at an edge brings them back.

export const FIRST_HIDE_MS = 3000;
export const HIDE_MS = 1200;
export const EDGE_DWELL_MS = 300;

export type Edge = 'top' | 'right' | 'left' | 'bottom';

export interface AutoHideOptions {
  /** Whether something in the bars still needs them (a menu or drop-down is open). */
  busy: () => boolean;
}

export class AutoHide {
  shown = $state(true);
  private on = false;
  private hovering = false;
  private pressed = false;
  private hideTimer: ReturnType<typeof setTimeout> | null = null;
  private edgeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly options: AutoHideOptions) {}

  /** Turns auto-hiding on or off; turning it on shows the bars and hides them later. */
  set(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    this.cancelEdge();
    this.shown = true;
    if (on) this.arm(FIRST_HIDE_MS);
    else this.cancelHide();
  }

  get active(): boolean {
    return this.on;
  }

  /** Starts the hide timer again. */
  arm(ms = HIDE_MS): void {
    this.cancelHide();
    if (!this.on) return;
    this.hideTimer = setTimeout(() => {
      this.hideTimer = null;
      if (this.pressed || this.hovering || this.options.busy()) this.arm(ms);
      else this.shown = false;
    }, ms);
  }

  enterBar(): void {
    this.hovering = true;
    this.cancelHide();
  }

  leaveBar(): void {
    this.hovering = false;
    if (this.on && this.shown) this.arm();
  }

  pressInBar(): void {
    this.pressed = true;
  }

  /** Pointer release, pointer cancel or window blur. */
  release(): void {
    this.pressed = false;
  }

  /** The pointer is (or is not) inside an edge zone while the bars are hidden. */
  atEdge(inside: boolean): void {
    if (!this.on || this.shown || !inside) {
      this.cancelEdge();
      return;
    }
    if (this.edgeTimer !== null) return;
    this.edgeTimer = setTimeout(() => {
      this.edgeTimer = null;
      this.shown = true;
      this.arm();
    }, EDGE_DWELL_MS);
  }

  stop(): void {
    this.on = false;
    this.cancelHide();
    this.cancelEdge();
  }

  private cancelHide(): void {
    if (this.hideTimer !== null) clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }

  private cancelEdge(): void {
    if (this.edgeTimer !== null) clearTimeout(this.edgeTimer);
    this.edgeTimer = null;
  }
}

/** Whether (x, y) lies in an edge zone of a `width` × `height` window: the top always, and the toolbar's edge. */
export function inEdgeZone(x: number, y: number, width: number, height: number, toolbar: Edge | 'none', zone: number): boolean {
  if (y <= zone) return true;
  if (toolbar === 'right') return x >= width - zone;
  if (toolbar === 'left') return x <= zone;
  if (toolbar === 'bottom') return y >= height - zone;
  return false;
}
