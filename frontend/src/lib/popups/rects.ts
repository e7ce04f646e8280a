// Where the host's popups sit over the viewer's picture, and which popup a pointer is over.
import type { HostPopup } from '../pageEvents';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

/** A popup in host main-display pixels placed over the picture rectangle. */
export function mapPopupRect(popup: Rect, main: Size, picture: Rect): Rect {
  const sx = main.width ? picture.width / main.width : 1;
  const sy = main.height ? picture.height / main.height : sx;
  return {
    x: Math.floor(picture.x + popup.x * sx),
    y: Math.floor(picture.y + popup.y * sy),
    width: Math.max(1, Math.round(popup.width * sx)),
    height: Math.max(1, Math.round(popup.height * sy))
  };
}

/** The popup shrunk to fit `bounds` (never grown) and moved inside them, centred where it was. */
export function fitPopupRect<T extends Rect>(popup: T, bounds: Size): T {
  if (!(popup.width > 0) || !(popup.height > 0) || !(bounds.width > 0) || !(bounds.height > 0)) return popup;
  const s = Math.min(1, bounds.width / popup.width, bounds.height / popup.height);
  const w = Math.round(popup.width * s);
  const h = Math.round(popup.height * s);
  const clamp = (v: number, hi: number) => Math.min(Math.max(v, 0), Math.max(0, hi));
  const x = clamp(Math.round(popup.x + popup.width / 2 - w / 2), bounds.width - w);
  const y = clamp(Math.round(popup.y + popup.height / 2 - h / 2), bounds.height - h);
  return { ...popup, x, y, width: w, height: h };
}

export type RoutedPointer = { PopupPointer: { id: number; x: number; y: number } } | { PointerMove: { x: number; y: number } };

/**
 * The input for a point normalised over the picture: the topmost popup under it (the later in
 * the list) gets it as a point normalised over that popup; else it is a plain move.
 */
export function routePointer(point: { x: number; y: number }, main: Size | null, popups: readonly Pick<HostPopup, 'id' | 'x' | 'y' | 'width' | 'height'>[]): RoutedPointer {
  if (main && main.width > 0 && main.height > 0) {
    const hx = point.x * main.width;
    const hy = point.y * main.height;
    for (let i = popups.length - 1; i >= 0; i--) {
      const p = popups[i];
      if (!(p.width > 0) || !(p.height > 0)) continue;
      if (hx >= p.x && hx < p.x + p.width && hy >= p.y && hy < p.y + p.height) {
        return { PopupPointer: { id: p.id, x: (hx - p.x) / p.width, y: (hy - p.y) / p.height } };
      }
    }
  }
  return { PointerMove: { x: point.x, y: point.y } };
}
