import { afterEach, describe, expect, it } from 'vitest';
import { SharpScaler } from './SharpScaler';

const made: HTMLElement[] = [];
afterEach(() => {
  for (const el of made.splice(0)) el.remove();
});

/** A source canvas of w × h: the left half red, the right half blue. */
function source(w: number, h: number): HTMLCanvasElement {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d')!;
  ctx.fillStyle = '#ff0000';
  ctx.fillRect(0, 0, w / 2, h);
  ctx.fillStyle = '#0000ff';
  ctx.fillRect(w / 2, 0, w / 2, h);
  return c;
}

function scaler(): SharpScaler {
  const out = document.createElement('canvas');
  document.body.append(out);
  made.push(out);
  const s = SharpScaler.create(out);
  expect(s).not.toBeNull();
  return s!;
}

/** The output pixel at (x, y) counted from the top left. */
function pixel(s: SharpScaler, x: number, y: number): number[] {
  const copy = document.createElement('canvas');
  copy.width = s.output.width;
  copy.height = s.output.height;
  const ctx = copy.getContext('2d')!;
  ctx.drawImage(s.output, 0, 0);
  return [...ctx.getImageData(x, y, 1, 1).data];
}

describe('SharpScaler', () => {
  it('enlarges a picture smaller than its box into the placed rectangle with sharp edges', () => {
    const s = scaler();
    // a 4x2 picture in a 100x100 box: 100x50 at (0, 25), each picture pixel a 25x25 block
    expect(s.render(source(4, 2), 100, 100, 1, 'contain')).toBe(true);
    expect([s.output.width, s.output.height]).toEqual([100, 100]);
    expect(pixel(s, 50, 10)).toEqual([0, 0, 0, 0]);
    expect(pixel(s, 10, 30)).toEqual([255, 0, 0, 255]);
    expect(pixel(s, 48, 50)).toEqual([255, 0, 0, 255]);
    expect(pixel(s, 51, 50)).toEqual([0, 0, 255, 255]);
    expect(pixel(s, 90, 70)).toEqual([0, 0, 255, 255]);
    expect(pixel(s, 50, 90)).toEqual([0, 0, 0, 0]);
  });

  it('sizes its canvas in device pixels', () => {
    const s = scaler();
    expect(s.render(source(4, 2), 100, 50, 2, 'contain')).toBe(true);
    expect([s.output.width, s.output.height]).toEqual([200, 100]);
  });

  it.each([
    ['a picture larger than its box', 1920, 1080, 800, 600, 'contain'],
    ['an empty box', 4, 2, 0, 100, 'contain'],
    ['an empty source', 0, 0, 100, 100, 'contain']
  ] as const)('does not draw %s', (_name, sw, sh, bw, bh, fit) => {
    expect(scaler().render(source(sw, sh), bw, bh, 1, fit)).toBe(false);
  });

  it('judges by the real picture size given: a canvas painted smaller than its picture is not enlarged', () => {
    expect(scaler().render(source(640, 360), 800, 600, 1, 'contain', { width: 1920, height: 1080 })).toBe(false);
    expect(scaler().render(source(320, 240), 800, 600, 1, 'contain', { width: 320, height: 240 })).toBe(true);
  });

  it('stops drawing once its context is lost', async () => {
    const s = scaler();
    const lose = (s.output.getContext('webgl') as WebGLRenderingContext).getExtension('WEBGL_lose_context');
    expect(lose).not.toBeNull();
    lose!.loseContext();
    await new Promise((r) => setTimeout(r, 20));
    expect(s.lost).toBe(true);
    expect(s.render(source(4, 2), 100, 100, 1, 'contain')).toBe(false);
  });
});
