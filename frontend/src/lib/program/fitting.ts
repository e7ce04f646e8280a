// Sizing the main window to the program it shows, the corners of the program's picture, and the
// picker's window size. All sizes here are in physical pixels unless said otherwise.

export interface Size {
  width: number;
  height: number;
}

export interface Area extends Size {
  x: number;
  y: number;
}

export interface FitInput {
  /** The monitor's work area (physical pixels). */
  work: Area;
  /** The screen's scale factor. */
  scale: number;
  /** The window's outer size (physical pixels). */
  outer: Size;
  /** The view's size (CSS pixels). */
  view: Size;
  /** The picture's size (pixels of the stream). */
  picture: Size;
  /** Program mode runs: the host's own scale caps the size. */
  program: boolean;
  hostOs: string;
  /** The shown window's height in the host's points, when known. */
  shownPoints: number | null;
}

/** Where the window goes: position and outer size, or null when it stays as it is. */
export function fitWindow(f: FitInput): Area | null {
  if (!(f.picture.width > 0) || !(f.picture.height > 0)) return null;
  const chrome = {
    width: Math.max(0, f.outer.width - f.view.width * f.scale),
    height: Math.max(0, f.outer.height - f.view.height * f.scale)
  };
  let k = Math.min(
    (f.work.width * 0.88 - chrome.width) / f.picture.width,
    (f.work.height * 0.88 - chrome.height) / f.picture.height
  );
  if (f.program) {
    let cap = f.scale;
    if (f.hostOs === 'macos') cap = f.shownPoints && f.shownPoints > 0 ? (f.scale * f.shownPoints) / f.picture.height : f.scale / 2;
    k = Math.min(k, cap);
  }
  if (!(k > 0)) return null;
  const width = Math.round(f.picture.width * k + chrome.width);
  const height = Math.round(f.picture.height * k + chrome.height);
  return { ...centred(f.work, width, height), width, height };
}

/** The picker's and waiting screen's window: 760 × 560 logical pixels, within 88 % of the work area. */
export function pickerWindow(work: Area, scale: number): Area {
  const width = Math.round(Math.min(760 * scale, work.width * 0.88));
  const height = Math.round(Math.min(560 * scale, work.height * 0.88));
  return { ...centred(work, width, height), width, height };
}

function centred(work: Area, width: number, height: number): { x: number; y: number } {
  return { x: Math.round(work.x + (work.width - width) / 2), y: Math.round(work.y + (work.height - height) / 2) };
}

/** The picture is shown 1:1 when the view and the picture differ by at most 4 px on both axes. */
export function oneToOne(view: Size, picture: Size): boolean {
  return Math.abs(view.width - picture.width) <= 4 && Math.abs(view.height - picture.height) <= 4;
}

/** The rounded corners of a host's window: radius and edge clip in CSS pixels (`scale` = placed / canvas width). */
export function programCorners(hostOs: string, scale: number): { radius: number; clip: number } {
  if (!(scale > 0)) return { radius: 0, clip: 0 };
  if (hostOs === 'macos') return { radius: 16 * scale, clip: 0 };
  if (hostOs === 'windows') return { radius: 8 * scale, clip: scale };
  return { radius: 0, clip: 0 };
}
