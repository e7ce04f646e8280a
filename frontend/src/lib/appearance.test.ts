import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyGlass, readGlass, readTheme, saveGlass, saveTheme } from './appearance';
import { FakeBridge, MemoryStorage } from './testing/fakeBridge';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15';

let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
});
afterEach(() => vi.unstubAllGlobals());

/** The value of "--tl-solid" that `applyGlass` sets for a percent. */
function solid(percent: number): string {
  const props = new Map<string, string>();
  applyGlass(percent, { style: { setProperty: (k: string, v: string) => props.set(k, v) } } as unknown as HTMLElement);
  return props.get('--tl-solid')!;
}

describe('readGlass', () => {
  it.each([
    ['"25" on Linux', '25', LINUX, false, 25],
    ['"250" takes the default', '250', LINUX, false, 0],
    ['"abc" takes the default', 'abc', LINUX, false, 0],
    ['"" takes the default', '', MAC, false, 40],
    ['nothing on Linux', null, LINUX, false, 0],
    ['nothing elsewhere', null, MAC, false, 40],
    ['a touch device', '25', MAC, true, 0]
  ])('%s', (_name, stored, ua, touch, percent) => {
    if (stored !== null) storage.setItem('tl.glass', stored);
    vi.stubGlobal('navigator', { userAgent: ua });
    expect(readGlass(touch)).toBe(percent);
  });

  it('unreadable storage counts as nothing stored', () => {
    vi.stubGlobal('localStorage', { getItem: () => { throw new Error('denied'); } });
    vi.stubGlobal('navigator', { userAgent: LINUX });
    expect(readGlass()).toBe(0);
  });

  it('"25" leaves the ground at 0.75 opacity', () => {
    storage.setItem('tl.glass', '25');
    vi.stubGlobal('navigator', { userAgent: LINUX });
    expect(solid(readGlass())).toBe('0.75');
  });
});

describe('readTheme', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['System', 'system'],
    ['DARK', 'system'],
    [null, 'system']
  ])('%s → %s', (stored, choice) => {
    if (stored !== null) storage.setItem('tl.theme', stored);
    expect(readTheme()).toBe(choice);
  });
});

describe('saving a choice', () => {
  it('stores it and tells every window', async () => {
    const fake = new FakeBridge();
    vi.stubGlobal('window', { __TESSALINE__: fake });
    await saveTheme('dark');
    await saveGlass(30);
    expect(storage.getItem('tl.theme')).toBe('dark');
    expect(storage.getItem('tl.glass')).toBe('30');
    expect(fake.calls.map((c) => c.args)).toEqual([
      { event: 'theme-changed', payload: 'dark' },
      { event: 'glass-changed', payload: 30 }
    ]);
  });

  it('a failed write is ignored', async () => {
    vi.stubGlobal('window', { __TESSALINE__: new FakeBridge() });
    vi.stubGlobal('localStorage', { setItem: () => { throw new Error('full'); } });
    await expect(saveTheme('light')).resolves.toBeNull();
  });
});
