// The local pointer's image at the size the picture shows it: the shape's own PNG at its own
// size, else redrawn once per size with high-quality smoothing and kept.

const cache = new Map<string, Promise<string | null>>();

export function scaledPointer(url: string, width: number, height: number, toWidth: number, toHeight: number): Promise<string | null> {
  if (toWidth === width && toHeight === height) return Promise.resolve(url);
  const key = `${toWidth}x${toHeight} ${url}`;
  let made = cache.get(key);
  if (!made) {
    made = redraw(url, toWidth, toHeight);
    cache.set(key, made);
  }
  return made;
}

function redraw(url: string, width: number, height: number): Promise<string | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      if (!ctx) return resolve(null);
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(img, 0, 0, width, height);
      resolve(canvas.toDataURL('image/png'));
    };
    img.onerror = () => resolve(null);
    img.src = url;
  });
}
