import { describe, expect, it } from 'vitest';
import { ViewerSession } from './viewerSession.svelte';

/** The RGBA pixels of an image URL. */
async function pixelsOf(url: string, width: number, height: number): Promise<number[]> {
  const img = new Image();
  img.src = url;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d')!;
  ctx.drawImage(img, 0, 0);
  return [...ctx.getImageData(0, 0, width, height).data];
}

const shape = (id: string, rgba: number[], displayWidth = 32) => ({
  kind: 'cursorShape' as const,
  id,
  width: 4,
  height: 4,
  hotX: 1,
  hotY: 2,
  displayWidth,
  rgba
});

describe('cursor shapes', () => {
  it('turns RGBA into a PNG once per id and shows it at the event display width', async () => {
    const s = new ViewerSession({ touch: false });
    const rgba = Array.from({ length: 16 }, (_, i) => [i * 16, 255 - i * 16, 7, 255]).flat();
    s.onEvent(shape('5', rgba));
    const shown = s.media.hostCursorShape!;
    expect(shown).toMatchObject({ width: 4, height: 4, hotX: 1, hotY: 2, displayWidth: 32 });
    expect(shown.url.startsWith('data:image/png;base64,')).toBe(true);
    expect(await pixelsOf(shown.url, 4, 4)).toEqual(rgba);

    // the cached shape serves the id again, whatever the new pixels say
    s.onEvent(shape('5', rgba.slice(1), 48));
    expect(s.media.hostCursorShape).toEqual({ ...shown, displayWidth: 48 });
  });

  it('a shape whose pixels do not fill it is none', () => {
    const s = new ViewerSession({ touch: false });
    s.onEvent(shape('6', new Array(63).fill(0)));
    expect(s.media.hostCursorShape).toBeNull();
    s.onEvent(shape('6', new Array(64).fill(0)));
    expect(s.media.hostCursorShape).not.toBeNull();
  });
});
