// The last screenshot of each saved device, for the whole page: device ID → picture and when it
// was taken (ms since 1970). Kept for the life of the page.
import { SvelteMap } from 'svelte/reactivity';

export interface CachedScreenshot {
  src: string;
  at: number;
}

export const screenshotCache = new SvelteMap<string, CachedScreenshot>();

export function cacheScreenshot(id: string | number, src: string, at: number): void {
  screenshotCache.set(String(id), { src, at });
}

export function cachedScreenshot(id: string | number): CachedScreenshot | undefined {
  return screenshotCache.get(String(id));
}
