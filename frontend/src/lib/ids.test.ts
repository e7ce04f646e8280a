import { describe, expect, it } from 'vitest';
import { formatId, typedId } from './ids';

describe('device IDs', () => {
  it.each([
    ['1234567890', '123-456-789-0'],
    [123456789, '123-456-789'],
    ['12345', '123-45'],
    ['123', '123'],
    ['12 34-56', '123-456'],
    ['', '']
  ])('formatId(%s) = %s', (v, out) => expect(formatId(v)).toBe(out));

  it.each([
    ['1234567890', '123-456-789'],
    ['123-45', '123-45'],
    ['a1b2', '12']
  ])('typedId(%s) = %s', (v, out) => expect(typedId(v)).toBe(out));
});
