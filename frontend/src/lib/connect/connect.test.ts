import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '$lib/testing/fakeBridge';
import { CONNECT_ERROR_CODES, errorKey, failureCode } from './errors';
import { FAVORITES_KEY, readFavorites, saveFavorites, toggleFavorite, type Favorite } from './favorites';
import { displayName, readRows, shownHostName } from './recent';
import { recentProgramIcon, RECENT_PROGRAMS_KEY } from './recentPrograms';
import { relativeTime } from './relativeTime';

describe('connection error texts', () => {
  it('every code with a text of its own, and nothing else, has its key', () => {
    expect(CONNECT_ERROR_CODES).toHaveLength(33);
    for (const code of CONNECT_ERROR_CODES) expect(errorKey(code)).toBe(`errors.${code}`);
  });

  it.each([
    ['bogus', 'errors.unknown'],
    ['constructor', 'errors.unknown'],
    ['__proto__', 'errors.unknown'],
    ['', 'errors.unknown'],
    ['cooldown', null],
    [null, null]
  ])('%s → %s', (code, key) => expect(errorKey(code)).toBe(key));

  it('a failure that is no text counts as unknown', () => {
    expect(failureCode('busy')).toBe('busy');
    expect(failureCode(new Error('busy'))).toBe('unknown');
    expect(failureCode(undefined)).toBe('unknown');
  });
});

describe('relative times', () => {
  const now = 1_800_000_000_000;
  it.each([
    [-59, 'now'],
    [-3599, '60 minutes ago'],
    [-3600, '1 hour ago'],
    [-86400, 'yesterday'],
    [-604800, 'last week'],
    [-2629800, 'last month'],
    [-31557600 * 3, '3 years ago'],
    [120, 'in 2 minutes']
  ])('%i s → %s', (offset, text) => expect(relativeTime(now / 1000 + offset, now, 'en-US')).toBe(text));

  it('follows the language', () => {
    expect(relativeTime(now / 1000 - 86400, now, 'de-DE')).toBe('gestern');
  });
});

describe('favourites', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = new MemoryStorage();
    vi.stubGlobal('localStorage', storage);
  });
  afterEach(() => vi.unstubAllGlobals());

  const fav = (i: number, program = `App ${i}`): Favorite => ({ id: String(100000000 + i), program, icon: null, host: `pc${i}` });

  it('the 13th is not added; a differently cased program with blanks is the same favourite', () => {
    const twelve = Array.from({ length: 12 }, (_, i) => fav(i));
    expect(toggleFavorite(twelve, fav(12))).toEqual(twelve);
    const list = [fav(1, 'word'), fav(2)];
    expect(toggleFavorite(list, fav(1, 'WORD '))).toEqual([fav(2)]);
    expect(toggleFavorite(list, { ...fav(1, 'word'), id: '999999999' })).toHaveLength(3);
  });

  it('stored junk reads as the valid entries, at most the first 12', () => {
    const valid = Array.from({ length: 15 }, (_, i) => fav(i));
    const junk = [5, { ...fav(90), program: '  ' }, { ...fav(91), icon: 3 }, null, 'x', [fav(92)], ...valid];
    storage.setItem(FAVORITES_KEY, JSON.stringify(junk));
    expect(readFavorites()).toEqual(valid.slice(0, 12));
    for (const raw of ['{', '{"id":"1"}', 'null']) {
      storage.setItem(FAVORITES_KEY, raw);
      expect(readFavorites()).toEqual([]);
    }
  });

  it('a saved list reads back', () => {
    saveFavorites([fav(1), fav(2, 'Word')]);
    expect(readFavorites()).toEqual([fav(1), fav(2, 'Word')]);
  });
});

describe('recent rows', () => {
  it.each([
    [{ id: 123456789, alias: 'Desk', hostName: 'box' }, 'Desk', 'box'],
    [{ id: 123456789, alias: null, hostName: 'box' }, 'box', null],
    [{ id: 123456789, alias: null, hostName: '' }, '123-456-789', null],
    [{ id: 123456789, alias: 'Desk', hostName: 'unknown' }, 'Desk', null],
    [{ id: 123456789, alias: 'Desk', hostName: 'localhost' }, 'Desk', null]
  ])('%o: named %s, host line %s', (row, name, host) => {
    expect(displayName(row)).toBe(name);
    expect(shownHostName(row)).toBe(host);
  });

  it('an answer that is no list is none; malformed rows are left out', () => {
    expect(readRows({})).toBeNull();
    const good = { id: 1, alias: null, hostName: 'a', os: 'linux', lastConnected: 5, savedPassword: true, wakeable: false };
    expect(readRows([good, { id: '2', hostName: 'b' }, null])).toEqual([good]);
  });

  it('the icon of a recently opened program comes from the program store', () => {
    const storage = new MemoryStorage();
    vi.stubGlobal('localStorage', storage);
    storage.setItem(RECENT_PROGRAMS_KEY, JSON.stringify({ '123456789': [{ name: 'Word', icon: 'data:image/png;base64,AA' }] }));
    expect(recentProgramIcon('123456789', 'Word')).toBe('data:image/png;base64,AA');
    expect(recentProgramIcon('123456789', 'Excel')).toBeNull();
    expect(recentProgramIcon('987654321', 'Word')).toBeNull();
    expect(recentProgramIcon('123456789', null)).toBeNull();
    vi.unstubAllGlobals();
  });
});
