// The window icon of a shown program: the program's icon on a white rounded tile, with this
// program's own icon as a badge at the bottom right. A 512 × 512 PNG data URL.

export const ICON_SIZE = 512;
export const OWN_ICON_URL = '/app-icon.png';

function load(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(`image ${url.slice(0, 40)} did not load`));
    img.src = url;
  });
}

function rounded(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
}

/** The composed icon; the program icon's own URL when an image fails to load or no canvas draws. */
export async function composeProgramIcon(iconUrl: string, ownUrl = OWN_ICON_URL): Promise<string> {
  try {
    const [icon, own] = await Promise.all([load(iconUrl), load(ownUrl)]);
    const S = ICON_SIZE;
    const canvas = document.createElement('canvas');
    canvas.width = S;
    canvas.height = S;
    const ctx = canvas.getContext('2d');
    if (!ctx) return iconUrl;

    const inset = Math.round(S * 0.08);
    const tile = S - 2 * inset;
    rounded(ctx, inset, inset, tile, tile, 0.225 * tile);
    ctx.fillStyle = '#fff';
    ctx.fill();
    ctx.strokeStyle = 'rgba(0,0,0,0.12)';
    ctx.lineWidth = S * 0.004;
    ctx.stroke();

    const inner = tile * 0.6;
    ctx.drawImage(icon, inset + (tile - inner) / 2, inset + (tile - inner) / 2, inner, inner);

    const badge = Math.round(S * 0.38);
    const margin = Math.round(S * 0.01);
    const bx = S - margin - badge;
    const by = S - margin - badge;
    const grow = S * 0.02;
    const backing = badge + 2 * grow;
    rounded(ctx, bx - grow, by - grow, backing, backing, 0.26 * backing);
    ctx.fillStyle = '#fff';
    ctx.fill();
    ctx.save();
    rounded(ctx, bx, by, badge, badge, 0.24 * badge);
    ctx.clip();
    ctx.drawImage(own, bx, by, badge, badge);
    ctx.restore();
    return canvas.toDataURL('image/png');
  } catch {
    return iconUrl;
  }
}
