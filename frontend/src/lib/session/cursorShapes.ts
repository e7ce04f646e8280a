// The host pointer's shapes of a session: each shape's RGBA pixels become a PNG once per id.
import type { CursorShape, EventOf, ShownCursorShape } from './types';

/** A PNG data URL of RGBA pixels, or null where no canvas can draw them. */
function pngOfRgba(width: number, height: number, rgba: Uint8ClampedArray<ArrayBuffer>): string | null {
  if (typeof document === 'undefined' || typeof ImageData === 'undefined') return null;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.putImageData(new ImageData(rgba, width, height), 0, 0);
    return canvas.toDataURL('image/png');
  } catch {
    return null;
  }
}

export class CursorShapes {
  private readonly known = new Map<string, CursorShape>();

  /** The shape a `cursorShape` event shows, or null for none ("0", no display width, no picture). */
  shown(event: EventOf<'cursorShape'>): ShownCursorShape | null {
    const { id, displayWidth } = event;
    if (id === '0' || !displayWidth) return null;
    let shape = this.known.get(id);
    if (!shape) {
      const { width, height, rgba } = event;
      if (width > 0 && height > 0 && rgba.length === width * height * 4) {
        const url = pngOfRgba(width, height, Uint8ClampedArray.from(rgba));
        if (url) {
          shape = { url, width, height, hotX: event.hotX, hotY: event.hotY };
          this.known.set(id, shape);
        }
      }
    }
    return shape ? { ...shape, displayWidth } : null;
  }

  clear(): void {
    this.known.clear();
  }
}
