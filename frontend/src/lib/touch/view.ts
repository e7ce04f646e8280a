// The local zoom of the picture on a touch device: translate(x, y) scale(scale) from the top-left
// corner of the view, the scale kept within 1..5 and the picture always covering the view.

export interface ViewTransform {
  scale: number;
  x: number;
  y: number;
}

export interface ViewSize {
  width: number;
  height: number;
}

export const MIN_SCALE = 1;
export const MAX_SCALE = 5;
export const ZOOM_IN_SCALE = 2.5;

export const IDENTITY: ViewTransform = Object.freeze({ scale: 1, x: 0, y: 0 });

export const isZoomed = (v: ViewTransform): boolean => v.scale > 1.01;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** The transform within its limits for a view of `size`. */
export function limitView(v: ViewTransform, size: ViewSize): ViewTransform {
  const scale = clamp(v.scale, MIN_SCALE, MAX_SCALE);
  return {
    scale,
    x: clamp(v.x, size.width * (1 - scale), 0) + 0,
    y: clamp(v.y, size.height * (1 - scale), 0) + 0
  };
}

/** Zooms by `factor` keeping the view point (cx, cy) where it is, then moves by (dx, dy). */
export function zoomView(v: ViewTransform, size: ViewSize, factor: number, cx: number, cy: number, dx: number, dy: number): ViewTransform {
  const scale = clamp(v.scale * factor, MIN_SCALE, MAX_SCALE);
  const k = scale / v.scale;
  return limitView({ scale, x: cx - (cx - v.x) * k + dx, y: cy - (cy - v.y) * k + dy }, size);
}

export function panView(v: ViewTransform, size: ViewSize, dx: number, dy: number): ViewTransform {
  return limitView({ scale: v.scale, x: v.x + dx, y: v.y + dy }, size);
}

/**
 * The zoom item of the menu: back to 1 when zoomed; else 2.5× with the view point `at` (the
 * last point sent, else the middle) moved to the middle of the view.
 */
export function toggleZoom(v: ViewTransform, size: ViewSize, at: { x: number; y: number } | null): ViewTransform {
  if (isZoomed(v)) return { ...IDENTITY };
  const p = at ?? { x: size.width / 2, y: size.height / 2 };
  const lx = (p.x - v.x) / v.scale;
  const ly = (p.y - v.y) / v.scale;
  return limitView({ scale: ZOOM_IN_SCALE, x: size.width / 2 - ZOOM_IN_SCALE * lx, y: size.height / 2 - ZOOM_IN_SCALE * ly }, size);
}

/** Pans so that the view point `p` stays at least `margin` inside the view's edges. */
export function keepInView(v: ViewTransform, size: ViewSize, p: { x: number; y: number }, margin = 48): ViewTransform {
  let dx = 0;
  let dy = 0;
  if (p.x < margin) dx = margin - p.x;
  else if (p.x > size.width - margin) dx = size.width - margin - p.x;
  if (p.y < margin) dy = margin - p.y;
  else if (p.y > size.height - margin) dy = size.height - margin - p.y;
  return dx || dy ? panView(v, size, dx, dy) : v;
}
