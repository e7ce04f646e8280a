// Small helpers of the session view's viewport: reporting the window size to the host, and the
// phone-screen modes.

export type Size = [number, number];

export interface SizeReporterDeps {
  read: () => Size;
  send: (size: Size) => void;
  last: () => Size | null;
  later?: (fn: () => void, ms: number) => unknown;
  cancel?: (handle: unknown) => void;
}

const landscape = ([w, h]: Size) => w > h;

/**
 * A function to call on every resize: it sends the size after 150, 400 and 800 ms (only sizes
 * above 0 that differ from the last one sent), and at once when the orientation flipped.
 */
export function screenSizeReporter({
  read,
  send,
  last,
  later = (fn, ms) => setTimeout(fn, ms),
  cancel = (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
}: SizeReporterDeps): () => void {
  let pending: unknown[] = [];
  const trySend = () => {
    const size = read();
    const prev = last();
    if (size[0] <= 0 || size[1] <= 0) return;
    if (prev && prev[0] === size[0] && prev[1] === size[1]) return;
    send(size);
  };
  return () => {
    for (const h of pending) cancel(h);
    pending = [];
    const prev = last();
    if (prev && landscape(read()) !== landscape(prev)) trySend();
    pending = [150, 400, 800].map((ms) => later(trySend, ms));
  };
}

export const defaultOff = (value: boolean | null | undefined): boolean => value ?? false;
export const defaultOn = (value: boolean | null | undefined): boolean => value ?? true;

export type PhoneScreenMode = 'responsive' | 'dynamic' | 'none';

export function phoneScreenMode(responsive: boolean | null | undefined, phoneScale: boolean | null | undefined): PhoneScreenMode {
  if (responsive === true) return 'responsive';
  return phoneScale !== false ? 'dynamic' : 'none';
}

export function phoneScreenFlags(mode: PhoneScreenMode): { responsive: boolean; phoneScale: boolean } {
  return { responsive: mode === 'responsive', phoneScale: mode === 'dynamic' };
}

export const hasDeviceScreen = (os: string | null | undefined): boolean => os === 'macos' || os === 'windows';

export function isPortrait(orientation: { type?: string } | null | undefined, width: number, height: number): boolean {
  if (orientation?.type) return orientation.type.startsWith('portrait');
  return height > width;
}

/** A function that passes a value on only when it differs from the one passed last. */
export function onChange<T>(callback: (value: T) => void): (value: T) => void {
  let first = true;
  let previous: T;
  return (value: T) => {
    if (!first && Object.is(previous, value)) return;
    first = false;
    previous = value;
    callback(value);
  };
}
