// Local storage that never stops a page: an unreadable value counts as missing and a failed
// write is ignored.

export function readKey(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage full or disabled: the choice lives until the page closes
  }
}
