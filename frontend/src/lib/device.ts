// Touch-device flags, fixed for the life of a page (a changed storage key counts from the next load).
import { readKey } from './storage';

export function detectMobile(stored: string | null, nav: { userAgent: string; maxTouchPoints?: number } | undefined): boolean {
  if (stored === '1') return true;
  if (!nav) return false;
  if (/android|iphone|ipad|ipod/i.test(nav.userAgent)) return true;
  return nav.userAgent.includes('Macintosh') && (nav.maxTouchPoints ?? 0) > 1;
}

export function detectAndroid(stored: string | null, userAgent: string | undefined): boolean {
  return /android/i.test(userAgent ?? '') || stored === '1';
}

const nav = typeof navigator === 'undefined' ? undefined : navigator;

export const isMobile: boolean = detectMobile(readKey('tessaline.mobile'), nav);
export const isAndroid: boolean = detectAndroid(readKey('tessaline.android'), nav?.userAgent);
