// The touch menu: its items, the button's round-trip colour, the button's place and the arc the
// items are laid out on next to it.

export type MenuItemId = 'keyboard' | 'keys' | 'mode' | 'zoom' | 'program' | 'apps' | 'screen' | 'big' | 'fitReset' | 'shot' | 'leave';

export interface MenuContext {
  control: boolean;
  programOpen: boolean;
  responsive: boolean;
  fit: number;
  captureAllowed: boolean;
  android: boolean;
}

/** The items shown, in their order. */
export function menuItems(c: MenuContext): MenuItemId[] {
  const out: MenuItemId[] = [];
  if (c.control) out.push('keyboard', 'keys', 'mode');
  out.push('zoom');
  if (c.programOpen) out.push('program');
  else if (c.responsive) out.push('apps');
  out.push('screen');
  if (!c.responsive) {
    out.push('big');
    if (c.fit !== 0) out.push('fitReset');
  }
  if (c.captureAllowed && !c.android) out.push('shot');
  out.push('leave');
  return out;
}

/** The button's outline colour for the round-trip time in ms (null: no statistics yet). */
export function rttColor(rtt: number | null | undefined): string {
  if (rtt === null || rtt === undefined || !Number.isFinite(rtt)) return '#71717a';
  if (rtt < 80) return '#22c55e';
  if (rtt < 200) return '#f59e0b';
  return '#ef4444';
}

export const BUTTON_SIZE = 48;
export const BUTTON_EDGE = 10;
export const FADE_MS = 3000;
export const HOLD_MS = 250;
export const DRAG_PX = 8;

export interface Dock {
  side: 'left' | 'right';
  y: number;
}

/** The button's top-left corner in the view. */
export function buttonPlace(dock: Dock, width: number, height: number, covered: number): { x: number; y: number } {
  const x = dock.side === 'right' ? width - BUTTON_EDGE - BUTTON_SIZE : BUTTON_EDGE;
  const hi = Math.max(BUTTON_EDGE, height - BUTTON_SIZE - BUTTON_EDGE - covered);
  return { x, y: Math.min(Math.max(dock.y * height, BUTTON_EDGE), hi) };
}

/** The dock for a button dropped with its centre at (cx, cy). */
export function dockAt(cx: number, cy: number, width: number, height: number): Dock {
  return { side: cx > width / 2 ? 'right' : 'left', y: height > 0 ? Math.min(1, Math.max(0, (cy - BUTTON_SIZE / 2) / height)) : 0 };
}

const ITEM = 44;
const HALF = ITEM / 2;
const MARGIN = 8;
const SPREAD = 0.9 * Math.PI;

/** The radius of a circle holding k items 50 px apart over the arc. */
export function circleRadius(k: number): number {
  return k < 2 ? 0 : 50 / (2 * Math.sin(SPREAD / (k - 1) / 2));
}

export interface ArcInput {
  /** The button's centre in the view. */
  cx: number;
  cy: number;
  side: 'left' | 'right';
  width: number;
  height: number;
  /** The height covered at the bottom (keyboard, key rows). */
  covered: number;
}

export interface ArcLayout {
  /** Item centres in the view, in item order. */
  items: { x: number; y: number }[];
  /** The items on each circle, outer first. */
  circles: number[];
}

function ring(k: number, r: number, side: 'left' | 'right'): { x: number; y: number }[] {
  const centre = side === 'right' ? Math.PI : 0;
  const out: { x: number; y: number }[] = [];
  for (let i = 0; i < k; i++) {
    const a = k === 1 ? centre : centre - SPREAD / 2 + (SPREAD * i) / (k - 1);
    const y = Math.sin(a) * r;
    out.push({ x: Math.cos(a) * r, y: side === 'right' ? -y : y });
  }
  return out;
}

const spreadHeight = (ps: { y: number }[]) => (ps.length ? Math.max(...ps.map((p) => p.y)) - Math.min(...ps.map((p) => p.y)) + ITEM : 0);

export function arcLayout(n: number, a: ArcInput): ArcLayout {
  let points = ring(n, Math.max(86, circleRadius(n)), a.side);
  let circles = [n];
  const usable = a.height - a.covered - MARGIN - MARGIN;
  if (n > 3 && spreadHeight(points) > usable) {
    const outerN = Math.ceil(n / 2);
    const innerN = n - outerN;
    const inner = Math.max(72, circleRadius(innerN));
    const outer = Math.max(inner + 50, circleRadius(outerN));
    const two = [...ring(outerN, outer, a.side), ...ring(innerN, inner, a.side)];
    if (spreadHeight(two) < spreadHeight(points)) {
      points = two;
      circles = [outerN, innerN];
    }
  }
  let items = points.map((p) => ({ x: a.cx + p.x, y: a.cy + p.y }));
  if (items.length) {
    const bottom = a.height - a.covered - MARGIN;
    const shift = (lo: number, hi: number, min: number, max: number) => {
      if (lo - HALF < min) return min - (lo - HALF);
      if (hi + HALF > max) return Math.max(max - (hi + HALF), min - (lo - HALF));
      return 0;
    };
    const dx = shift(Math.min(...items.map((p) => p.x)), Math.max(...items.map((p) => p.x)), MARGIN, a.width - MARGIN);
    const dy = shift(Math.min(...items.map((p) => p.y)), Math.max(...items.map((p) => p.y)), MARGIN, bottom);
    items = items.map((p) => ({ x: p.x + dx, y: p.y + dy }));
  }
  return { items, circles };
}
