import { describe, expect, it } from 'vitest';
import { emptyForm, formOf, sizeLabel, storageBody, usagePercent } from './recordings';

describe('recording storage', () => {
  it.each([
    [1.5 * 1024 ** 3, '1.5 GB'],
    [1024 ** 3, '1.0 GB'],
    [300 * 1024, '1 MB'],
    [0, '1 MB'],
    [25.4 * 1024 ** 2, '25 MB'],
    ['x', '1 MB']
  ])('%s bytes show as %s', (bytes, text) => expect(sizeLabel(bytes)).toBe(text));

  it('reads a stored storage: texts only, pathStyle only when exactly true', () => {
    const { kind, form } = formOf({ kind: 's3', bucket: 'b', region: 7, pathStyle: 'true', accessKey: 'AK' });
    expect(kind).toBe('s3');
    expect(form).toEqual({ ...emptyForm(), bucket: 'b', accessKey: 'AK' });
    expect(formOf(null).kind).toBe('none');
    expect(formOf({ kind: 3 }).kind).toBe('none');
  });

  it.each([
    ['none', ' s ', { storage: null }],
    ['s3', '', { storage: { kind: 's3', endpoint: 'e', region: 'r', bucket: 'b', prefix: 'p', pathStyle: true, accessKey: 'a' } }],
    ['s3', '  k  ', { storage: { kind: 's3', endpoint: 'e', region: 'r', bucket: 'b', prefix: 'p', pathStyle: true, accessKey: 'a' }, secret: 'k' }],
    ['azure', 'k', { storage: { kind: 'azure', account: 'ac', container: 'c', prefix: 'p' }, secret: 'k' }],
    ['smb', '   ', { storage: { kind: 'smb', windowsPath: 'w', unixPath: 'u' } }]
  ])('a Save of %s with secret %j sends %j', (kind, secret, body) => {
    const form = { endpoint: 'e', region: 'r', bucket: 'b', prefix: 'p', pathStyle: true, accessKey: 'a', account: 'ac', container: 'c', windowsPath: 'w', unixPath: 'u' };
    expect(storageBody(kind, form, secret)).toEqual(body);
  });

  it('fills the hosted bar up to 100 %', () => {
    expect(usagePercent(50, 200)).toBe(25);
    expect(usagePercent(500, 200)).toBe(100);
    expect(usagePercent(5, 0)).toBe(0);
  });
});
