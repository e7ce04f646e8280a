// Which hardware-acceleration choice last produced a picture, per codec family ("avc1",
// "hvc1", ...), so the next stream of that family tries it first.
import { readKey, writeKey } from '../storage';

export type Acceleration = 'prefer-hardware' | 'no-preference' | 'prefer-software';

export const ACCELERATIONS: readonly Acceleration[] = ['prefer-hardware', 'no-preference', 'prefer-software'];

const KEY = 'tessaline.decoderAcceleration.v1';

/** The codec string up to its first ".". */
export const codecFamily = (codec: string): string => codec.split('.')[0];

export const isHevcCodec = (codec: string): boolean => codec.startsWith('hvc1') || codec.startsWith('hev1');

function readAll(): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(readKey(KEY) ?? '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const isAcceleration = (v: unknown): v is Acceleration => ACCELERATIONS.includes(v as Acceleration);

/** The stored choice for the codec's family, or null. */
export function storedAcceleration(codec: string): Acceleration | null {
  const value = readAll()[codecFamily(codec)];
  return isAcceleration(value) ? value : null;
}

/** The three choices in the order to try them: the stored one first. */
export function accelerationOrder(codec: string): Acceleration[] {
  const stored = storedAcceleration(codec);
  return stored ? [stored, ...ACCELERATIONS.filter((a) => a !== stored)] : [...ACCELERATIONS];
}

/** Remembers the choice that produced a picture (written only when it changes). */
export function rememberAcceleration(codec: string, value: Acceleration | undefined): void {
  if (!value || storedAcceleration(codec) === value) return;
  writeKey(KEY, JSON.stringify({ ...readAll(), [codecFamily(codec)]: value }));
}
