// The host window's title bar inside the placed picture: its buttons (minimise and maximise act
// on the local window, close goes to the host) and its drag zone (drags the local window).

export type TitleHit = 'close' | 'minimize' | 'maximize' | 'drag' | null;

/**
 * What a press at (x, y) hits, x and y in CSS pixels from the placed picture's top left, `width`
 * its placed width and `s` the placed width / the canvas width.
 */
export function titleHit(hostOs: string, x: number, y: number, width: number, s: number): TitleHit {
  if (!(s > 0) || x < 0 || y < 0 || x > width) return null;
  if (hostOs === 'macos') {
    if (y > 28 * s) return null;
    const at = x / s;
    if (at < 24) return 'close';
    if (at < 44) return 'minimize';
    if (at < 68) return 'maximize';
    return x > 80 * s ? 'drag' : null;
  }
  if (y > 32 * s) return null;
  const fromRight = (width - x) / s;
  if (fromRight <= 46) return 'close';
  if (fromRight <= 92) return 'maximize';
  if (fromRight <= 138) return 'minimize';
  return x < width - 140 * s ? 'drag' : null;
}

/** Swallows the pointer-up that follows a title-bar button acted on locally. */
export class TitleClickGuard {
  private armed = false;

  arm(): void {
    this.armed = true;
  }

  press(): void {
    this.armed = false;
  }

  reset(): void {
    this.armed = false;
  }

  /** Whether it was armed; disarms it. */
  take(): boolean {
    const was = this.armed;
    this.armed = false;
    return was;
  }
}
