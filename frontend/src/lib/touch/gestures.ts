// Fingers on the picture turned into gesture events: taps, long presses, drags, scrolling, pinch
// zoom, two-finger window drags and three-finger window switching. A pure machine: it is fed
// (finger, client x, client y, time) and returns the events to run; it keeps no timers (the
// caller runs `tick` every animation frame while fingers are down).

export type InputMode = 'touch' | 'trackpad';

export type GestureEvent =
  | { type: 'move'; x: number; y: number }
  | { type: 'nudge'; dx: number; dy: number }
  | { type: 'click'; button: 'Left' | 'Right'; x?: number; y?: number }
  | { type: 'press'; x?: number; y?: number; window?: boolean }
  | { type: 'release' }
  | { type: 'wheel'; dx: number; dy: number }
  | { type: 'zoom'; factor: number; cx: number; cy: number; dx: number; dy: number }
  | { type: 'pan'; dx: number; dy: number }
  | { type: 'loupe'; x: number; y: number }
  | { type: 'loupeOff' }
  | { type: 'keyboard' }
  | { type: 'taskView' }
  | { type: 'switchStart' }
  | { type: 'switchStep'; back: boolean }
  | { type: 'switchEnd' };

export const TAP_MS = 450;
export const DOUBLE_TAP_MS = 450;
export const DOUBLE_TAP_PX = 24;
export const MOVE_PX = 10;
export const PINCH_PX = 24;
export const TWO_TAP_MS = 400;
export const THREE_TAP_MS = 500;
export const SWIPE_UP_PX = 60;
export const SWITCH_STEP_PX = 70;
export const SCROLL_FACTOR = 1.5;

interface Point {
  x: number;
  y: number;
}

type TwoMode = '?' | 'pinch' | 'drag' | 'wheel';

type Phase =
  | { name: 'idle' }
  | { name: 'one'; start: Point; last: Point; t0: number }
  | { name: 'oneMove'; start: Point; last: Point; restX: number; restY: number }
  | { name: 'drag'; start: Point; last: Point }
  | {
      name: 'two';
      t0: number;
      start: Point;
      mid: Point;
      spread0: number;
      spread: number;
      mode: TwoMode;
      moved: boolean;
      restX: number;
      restY: number;
    }
  | { name: 'three'; t0: number; start: Point; moved: boolean; up: boolean; steps: number; switching: boolean }
  | { name: 'done' };

const distance = (a: Point, b: Point): number => Math.hypot(a.x - b.x, a.y - b.y);
const midpoint = (a: Point, b: Point): Point => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

export class TouchGestures {
  mode: InputMode = 'touch';
  zoomed = false;
  readonly touches = new Map<number, Point>();
  phase: Phase = { name: 'idle' };
  lastTap: { x: number; y: number; at: number } | null = null;

  private points(): Point[] {
    return [...this.touches.values()];
  }

  private centroid(): Point {
    const ps = this.points();
    const n = ps.length || 1;
    return { x: ps.reduce((s, p) => s + p.x, 0) / n, y: ps.reduce((s, p) => s + p.y, 0) / n };
  }

  start(id: number, x: number, y: number, time: number): GestureEvent[] {
    this.touches.set(id, { x, y });
    const count = this.touches.size;
    const phase = this.phase;
    if (count === 1 && phase.name === 'idle') {
      this.phase = { name: 'one', start: { x, y }, last: { x, y }, t0: time };
      return [];
    }
    if (count === 2 && (phase.name === 'one' || phase.name === 'oneMove')) {
      const [a, b] = this.points();
      const spread = distance(a, b);
      const mid = midpoint(a, b);
      this.phase = { name: 'two', t0: time, start: mid, mid, spread0: spread, spread, mode: '?', moved: false, restX: 0, restY: 0 };
      return [];
    }
    if (count === 3 && phase.name === 'two') {
      if (phase.mode !== '?') return this.finishInto();
      this.phase = { name: 'three', t0: phase.t0, start: this.centroid(), moved: false, up: false, steps: 0, switching: false };
      return [];
    }
    if (count > 3 && phase.name !== 'drag' && phase.name !== 'done') return this.finishInto();
    return [];
  }

  move(id: number, x: number, y: number, _time: number): GestureEvent[] {
    if (!this.touches.has(id)) return [];
    this.touches.set(id, { x, y });
    const phase = this.phase;
    switch (phase.name) {
      case 'one': {
        if (distance(phase.start, { x, y }) < MOVE_PX) return [];
        const next: Phase = { name: 'oneMove', start: phase.start, last: phase.start, restX: 0, restY: 0 };
        this.phase = next;
        const lead: GestureEvent[] = this.mode === 'touch' && !this.zoomed ? [{ type: 'move', ...phase.start }] : [];
        return [...lead, ...this.oneMove(next, x, y)];
      }
      case 'oneMove':
        return this.oneMove(phase, x, y);
      case 'drag': {
        const dx = x - phase.last.x;
        const dy = y - phase.last.y;
        phase.last = { x, y };
        if (this.mode === 'trackpad') return [{ type: 'nudge', dx, dy }];
        return [
          { type: 'move', x, y },
          { type: 'loupe', x, y }
        ];
      }
      case 'two':
        return this.two(phase);
      case 'three':
        return this.three(phase);
      default:
        return [];
    }
  }

  private scroll(rest: { restX: number; restY: number }, dx: number, dy: number): GestureEvent[] {
    rest.restX -= dx * SCROLL_FACTOR;
    rest.restY -= dy * SCROLL_FACTOR;
    const wx = Math.trunc(rest.restX);
    const wy = Math.trunc(rest.restY);
    rest.restX -= wx;
    rest.restY -= wy;
    return wx !== 0 || wy !== 0 ? [{ type: 'wheel', dx: wx + 0, dy: wy + 0 }] : [];
  }

  private oneMove(phase: Extract<Phase, { name: 'oneMove' }>, x: number, y: number): GestureEvent[] {
    const dx = x - phase.last.x;
    const dy = y - phase.last.y;
    phase.last = { x, y };
    if (this.mode === 'trackpad') return [{ type: 'nudge', dx, dy }];
    if (this.zoomed) return [{ type: 'pan', dx, dy }];
    return this.scroll(phase, dx, dy);
  }

  private two(phase: Extract<Phase, { name: 'two' }>): GestureEvent[] {
    const [a, b] = this.points();
    if (!a || !b) return [];
    const spread = distance(a, b);
    const mid = midpoint(a, b);
    if (distance(mid, phase.start) > MOVE_PX || Math.abs(spread - phase.spread0) > MOVE_PX) phase.moved = true;
    const out: GestureEvent[] = [];
    if (phase.mode === '?') {
      if (Math.abs(spread - phase.spread0) > PINCH_PX) phase.mode = 'pinch';
      else if (distance(mid, phase.start) > MOVE_PX) {
        phase.mode = this.mode === 'touch' ? 'drag' : 'wheel';
        if (phase.mode === 'drag') out.push({ type: 'press', x: phase.start.x, y: phase.start.y, window: true }, { type: 'move', ...mid });
      }
    }
    const dx = mid.x - phase.mid.x;
    const dy = mid.y - phase.mid.y;
    if (phase.mode === 'pinch') {
      out.push({ type: 'zoom', factor: phase.spread === 0 ? 1 : spread / phase.spread, cx: mid.x, cy: mid.y, dx, dy });
    } else if (phase.mode === 'drag') {
      if (out.length === 0) out.push({ type: 'move', ...mid });
    } else if (phase.mode === 'wheel') {
      out.push(...this.scroll(phase, dx, dy));
    }
    phase.mid = mid;
    phase.spread = spread;
    return out;
  }

  private three(phase: Extract<Phase, { name: 'three' }>): GestureEvent[] {
    const c = this.centroid();
    const dx = c.x - phase.start.x;
    const dy = c.y - phase.start.y;
    if (Math.hypot(dx, dy) > MOVE_PX) phase.moved = true;
    const out: GestureEvent[] = [];
    if (!phase.switching && !phase.up && -dy > SWIPE_UP_PX && -dy > Math.abs(dx)) {
      phase.up = true;
      out.push({ type: 'taskView' });
    }
    if (!phase.up) {
      const steps = Math.trunc(dx / SWITCH_STEP_PX);
      if (steps !== phase.steps) {
        if (!phase.switching) {
          phase.switching = true;
          out.push({ type: 'switchStart' });
        }
        const back = steps < phase.steps;
        for (let i = 0; i < Math.abs(steps - phase.steps); i++) out.push({ type: 'switchStep', back });
        phase.steps = steps;
      }
    }
    return out;
  }

  end(id: number, x: number, y: number, time: number): GestureEvent[] {
    if (!this.touches.has(id)) return [];
    this.touches.set(id, { x, y });
    const phase = this.phase;
    let out: GestureEvent[] = [];
    if (phase.name === 'one' && time - phase.t0 <= TAP_MS) {
      let at: Point = phase.start;
      const prev = this.lastTap;
      if (prev && time - prev.at <= DOUBLE_TAP_MS && distance(prev, at) <= DOUBLE_TAP_PX) at = { x: prev.x, y: prev.y };
      this.lastTap = { x: at.x, y: at.y, at: time };
      out = this.mode === 'trackpad' ? [{ type: 'click', button: 'Left' }] : [{ type: 'click', button: 'Left', x: at.x, y: at.y }];
      this.phase = { name: 'done' };
    } else if (phase.name === 'two' && !phase.moved && time - phase.t0 <= TWO_TAP_MS) {
      out = this.mode === 'trackpad' ? [{ type: 'click', button: 'Right' }] : [{ type: 'click', button: 'Right', x: phase.start.x, y: phase.start.y }];
      this.phase = { name: 'done' };
    } else if (phase.name === 'three' && !phase.moved && time - phase.t0 <= THREE_TAP_MS) {
      out = [{ type: 'keyboard' }];
      this.phase = { name: 'done' };
    } else if (phase.name !== 'idle' && phase.name !== 'done') {
      out = this.finishInto();
    }
    this.forget(id);
    return out;
  }

  cancel(id: number, _x: number, _y: number, _time: number): GestureEvent[] {
    if (!this.touches.has(id)) return [];
    const out = this.phase.name !== 'idle' && this.phase.name !== 'done' ? this.finishInto() : [];
    if (this.phase.name !== 'idle') this.phase = { name: 'done' };
    this.forget(id);
    return out;
  }

  tick(time: number): GestureEvent[] {
    const phase = this.phase;
    if (phase.name !== 'one' || time - phase.t0 < TAP_MS) return [];
    this.phase = { name: 'drag', start: phase.start, last: phase.start };
    if (this.mode === 'trackpad') return [{ type: 'press' }];
    return [
      { type: 'loupe', ...phase.start },
      { type: 'press', ...phase.start }
    ];
  }

  /** The events that close a running drag or switch. */
  finish(): GestureEvent[] {
    const phase = this.phase;
    if (phase.name === 'drag') return this.mode === 'touch' ? [{ type: 'loupeOff' }, { type: 'release' }] : [{ type: 'release' }];
    if (phase.name === 'three' && phase.switching) return [{ type: 'switchEnd' }];
    if (phase.name === 'two' && phase.mode === 'drag') return [{ type: 'release' }];
    return [];
  }

  private finishInto(): GestureEvent[] {
    const out = this.finish();
    this.phase = { name: 'done' };
    return out;
  }

  private forget(id: number): void {
    this.touches.delete(id);
    if (this.touches.size === 0) this.phase = { name: 'idle' };
  }
}
