import { describe, expect, it } from 'vitest';
import { placePicture } from './placement';

describe('placePicture', () => {
  it.each([
    // box, ratio, picture, fit → CSS rectangle
    [[800, 600], 1, [1920, 1080], 'contain', { x: 0, y: 75, width: 800, height: 450 }],
    [[800, 600], 0, [1920, 1080], 'contain', { x: 0, y: 75, width: 800, height: 450 }],
    [[800, 600], -2, [1920, 1080], 'contain', { x: 0, y: 75, width: 800, height: 450 }],
    [[800, 600], 2, [1920, 1080], 'contain', { x: 0, y: 75, width: 800, height: 450 }],
    [[800, 600], 1, [320, 240], 'contain', { x: 0, y: 0, width: 800, height: 600 }],
    [[1000, 600], 1, [320, 240], 'contain', { x: 100, y: 0, width: 800, height: 600 }],
    [[801, 600], 1, [400, 300], 'contain', { x: 0, y: 0, width: 800, height: 600 }],
    [[800, 600], 1, [320, 240], 'none', { x: 240, y: 180, width: 320, height: 240 }],
    [[800, 600], 2, [320, 240], 'none', { x: 240, y: 180, width: 320, height: 240 }],
    [[300, 200], 1, [320, 240], 'none', { x: -10, y: -20, width: 320, height: 240 }]
  ] as const)('box %j at ratio %d, picture %j, %s → %j', (box, ratio, picture, fit, css) => {
    expect(placePicture(box[0], box[1], picture[0], picture[1], ratio, fit)?.css).toEqual(css);
  });

  it('works in device pixels: the offset is rounded down there', () => {
    const p = placePicture(801, 400, 100, 100, 1.25, 'contain')!;
    expect([p.boxWidth, p.boxHeight]).toEqual([1001, 500]);
    expect(p.device).toEqual({ x: 250, y: 0, width: 500, height: 500 });
    expect(p.css).toEqual({ x: 200, y: 0, width: 400, height: 400 });
  });

  it.each([
    [0, 600, 320, 240],
    [800, 600, 0, 240],
    [800, 0.2, 320, 240]
  ])('has no place for box %ix%d and picture %ix%i', (bw, bh, pw, ph) => {
    expect(placePicture(bw, bh, pw, ph, 1)).toBeNull();
  });
});
