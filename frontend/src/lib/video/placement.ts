// Where the picture sits in its box. Painting, the sharp scaler, input mapping and the cursor
// overlay all use this one rule, so a pointer lands on the pixel the user sees under it.

export type Fit = 'contain' | 'none';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Placement {
  /** The picture's rectangle in CSS pixels, relative to the box. */
  css: Rect;
  /** The same rectangle in device pixels. */
  device: Rect;
  /** The box in device pixels. */
  boxWidth: number;
  boxHeight: number;
  /** Device pixels per picture pixel. */
  scale: number;
  ratio: number;
}

/** The device pixel ratio as the placement counts it: 1 when it is not a positive number. */
export const pixelRatio = (ratio: number): number => (Number.isFinite(ratio) && ratio > 0 ? ratio : 1);

/**
 * Places a picture of `pictureWidth` × `pictureHeight` in a box of `boxWidth` × `boxHeight` CSS
 * pixels. "contain" scales it to the largest size that fits, keeping its shape; "none" shows one
 * picture pixel per CSS pixel. Null when the box or the picture is empty.
 */
export function placePicture(
  boxWidth: number,
  boxHeight: number,
  pictureWidth: number,
  pictureHeight: number,
  devicePixelRatio: number,
  fit: Fit = 'contain'
): Placement | null {
  const ratio = pixelRatio(devicePixelRatio);
  const bw = Math.round(boxWidth * ratio);
  const bh = Math.round(boxHeight * ratio);
  if (!(bw > 0 && bh > 0 && pictureWidth > 0 && pictureHeight > 0)) return null;
  const scale = fit === 'none' ? ratio : Math.min(bw / pictureWidth, bh / pictureHeight);
  const width = Math.round(pictureWidth * scale);
  const height = Math.round(pictureHeight * scale);
  const x = Math.floor((bw - width) / 2);
  const y = Math.floor((bh - height) / 2);
  return {
    css: { x: x / ratio, y: y / ratio, width: width / ratio, height: height / ratio },
    device: { x, y, width, height },
    boxWidth: bw,
    boxHeight: bh,
    scale,
    ratio
  };
}
