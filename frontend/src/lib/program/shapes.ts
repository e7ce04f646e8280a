// The shapes drifting behind the waiting screen: where a new one may go. The random source is
// passed in, so a seeded one gives the same shapes every time.

export const SHAPE_KINDS = ['circle', 'square', 'triangle', 'pill', 'hexagon', 'arrow'] as const;
export const SHAPE_COLOURS = ['#ea4335', '#fbbc04', '#34a853', '#4285f4', '#0d9488', '#f28b82', '#aecbfa'] as const;

export interface Shape {
  id: number;
  kind: (typeof SHAPE_KINDS)[number];
  colour: string;
  x: number;
  y: number;
  size: number;
  turn: number;
}

const TRIES = 40;

export const radiusOf = (s: Pick<Shape, 'kind' | 'size'>): number => (s.kind === 'pill' ? s.size * 0.8 : s.size / 2) * 1.15;

/** The rectangle kept free in the middle (the icon, name and status). */
export function centralRect(width: number, height: number) {
  const w = Math.min(width, Math.max(300, 0.46 * width));
  const h = Math.min(height, Math.max(200, 0.5 * height));
  return { left: (width - w) / 2, top: (height - h) / 2, right: (width + w) / 2, bottom: (height + h) / 2 };
}

function distanceToRect(x: number, y: number, r: ReturnType<typeof centralRect>): number {
  const dx = Math.max(r.left - x, 0, x - r.right);
  const dy = Math.max(r.top - y, 0, y - r.bottom);
  return Math.hypot(dx, dy);
}

/** A new shape that keeps clear of the middle and of `shown`, or null after 40 failed tries. */
export function placeShape(random: () => number, width: number, height: number, shown: readonly Shape[], id: number): Shape | null {
  const middle = centralRect(width, height);
  for (let i = 0; i < TRIES; i++) {
    const shape: Shape = {
      id,
      kind: SHAPE_KINDS[Math.floor(random() * SHAPE_KINDS.length)],
      colour: SHAPE_COLOURS[Math.floor(random() * SHAPE_COLOURS.length)],
      x: random() * width,
      y: random() * height,
      size: Math.min(width, height) * (0.17 + random() * 0.11),
      turn: random() * 360
    };
    const r = radiusOf(shape);
    if (shape.x < 0 || shape.x > width || shape.y < 0 || shape.y > height) continue;
    if (distanceToRect(shape.x, shape.y, middle) < r + 8) continue;
    if (shown.some((o) => Math.hypot(o.x - shape.x, o.y - shape.y) <= r + radiusOf(o) + 10)) continue;
    return shape;
  }
  return null;
}

/** A small seeded random source (mulberry32). */
export function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The drift's next step: which shape leaves (once 6 show) and which one comes. */
export function driftStep(random: () => number, width: number, height: number, shown: readonly Shape[], id: number) {
  const leaving = shown.length >= 6 ? shown[Math.floor(random() * shown.length)] : null;
  const staying = leaving ? shown.filter((s) => s !== leaving) : shown;
  return { leaving, added: placeShape(random, width, height, staying, id) };
}

/** Milliseconds until the next step. */
export const driftDelay = (shown: number): number => (shown < 6 ? 160 : 650);
