// Wheel deltas to notches of 120. A touchpad's fine-grained pixels are gathered per gesture so
// that slow scrolling still moves the host, and a quick flick is not multiplied.

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  /** The legacy wheel deltas (0 when the engine has none). */
  wheelDeltaX?: number;
  wheelDeltaY?: number;
  timeStamp: number;
}

const GESTURE_GAP_MS = 200;
const PIXELS_PER_STEP = 100;

const notched = (legacy: number | undefined): boolean => !!legacy && legacy % 120 === 0;

/** One axis in units of 120 per notch before any gathering. */
export function wheelAxis(delta: number, mode: number, legacy: number | undefined, mac: boolean): number {
  if (delta === 0) return 0;
  if (mode === 1) return Math.round((delta * 120) / 3);
  if (mode === 2) return Math.round(delta * 120);
  if (notched(legacy)) return Math.sign(delta) * (mac ? 120 : Math.abs(legacy!));
  return Math.round(delta);
}

export class WheelAccumulator {
  x = 0;
  y = 0;
  lastAt = -Infinity;

  /** The whole notches of this event, × 120, per axis. */
  take(dx: number, dy: number, at: number): { dx: number; dy: number } {
    const fresh = at - this.lastAt > GESTURE_GAP_MS;
    this.lastAt = at;
    const axis = (delta: number, rest: number): [number, number] => {
      const steps = delta / PIXELS_PER_STEP;
      if (steps === 0) return [0, fresh ? 0 : rest];
      const sum = steps + (!fresh && Math.sign(rest) === Math.sign(steps) ? rest : 0);
      let whole = Math.trunc(sum + Math.sign(sum) * 1e-9);
      let left = sum - whole;
      if (fresh && whole === 0) {
        whole = Math.sign(delta);
        left = 0;
      }
      return [whole * 120, left];
    };
    const [ox, rx] = axis(dx, this.x);
    const [oy, ry] = axis(dy, this.y);
    this.x = rx;
    this.y = ry;
    return { dx: ox, dy: oy };
  }
}

/** The `Wheel` amounts of one event, or null when nothing is to be sent. */
export function wheelOf(
  e: WheelLike,
  localMac: boolean,
  hostMac: boolean,
  acc: WheelAccumulator
): { dx: number; dy: number } | null {
  let dx = wheelAxis(e.deltaX, e.deltaMode, e.wheelDeltaX, localMac);
  let dy = wheelAxis(e.deltaY, e.deltaMode, e.wheelDeltaY, localMac);
  const fine = e.deltaMode === 0 && !notched(e.wheelDeltaX) && !notched(e.wheelDeltaY);
  if (!hostMac && fine) ({ dx, dy } = acc.take(dx, dy, e.timeStamp));
  return dx === 0 && dy === 0 ? null : { dx, dy };
}
