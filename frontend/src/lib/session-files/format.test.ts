import { afterAll, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { formatSize, joinPath, transferPercent, transferTextKey } from './format';

describe('paths', () => {
  it.each([
    ['windows', 'C:\\', 'Users', 'C:\\Users'],
    ['windows', 'C:\\Users', 'me', 'C:\\Users\\me'],
    ['windows', '', 'D:\\', 'D:\\'],
    ['linux', '/', 'home', '/home'],
    ['macos', '/Users', 'me', '/Users/me']
  ])('%s: %s + %s → %s', (os, path, name, want) => {
    expect(joinPath(path, name, os)).toBe(want);
  });
});

describe('sizes', () => {
  afterAll(() => setLanguage('en'));
  it.each([
    ['en', 0, '0 B'],
    ['en', 1023, '1023 B'],
    ['en', 1024, '1.0 KB'],
    ['en', 1536, '1.5 KB'],
    ['en', 10 * 1024 - 1, '9.9 KB'],
    ['en', 10485760, '10 MB'],
    ['en', 300 * 1024 * 1024, '300 MB'],
    ['en', 2048 * 1024 ** 4, '2048 TB'],
    ['de', 1536, '1,5 KB'],
    ['fr', 1023, '1023 o'],
    ['fr', 1024, '1,0 Ko'],
    ['fr', 3 * 1024 ** 3, '3,0 Go'],
    ['ru', 512, '512 Б'],
    ['ru', 20 * 1024 * 1024, '20 МБ']
  ])('%s: %d → %s', async (lang, bytes, want) => {
    await setLanguage(lang);
    expect(formatSize(bytes)).toBe(want);
  });
});

describe('transfer progress', () => {
  it.each([
    [{ size: 200, done: 50, state: 'running', reason: null }, 25, null],
    [{ size: 100, done: 150, state: 'running', reason: null }, 100, null],
    [{ size: 0, done: 0, state: 'finished', reason: null }, 100, 'files.done'],
    [{ size: 0, done: 0, state: 'running', reason: null }, 0, null],
    [{ size: 10, done: 3, state: 'failed', reason: 'cancelled' }, 30, 'files.cancelled'],
    [{ size: 10, done: 3, state: 'failed', reason: 'network' }, 30, 'files.failed']
  ])('%o → %d%, %s', (t, percent, key) => {
    expect(transferPercent(t)).toBe(percent);
    expect(transferTextKey(t)).toBe(key);
  });
});
