import { describe, expect, it } from 'vitest';
import {
  activeFilters,
  entryCounts,
  entryPath,
  errorCode,
  filterEntries,
  folderApiPath,
  folderChoices,
  folderPath,
  folderTree,
  indexFolders,
  NO_FILTERS,
  parseBook,
  presenceDue,
  presenceInterval,
  rawId,
  sinceText,
  systemsOf,
  versionsOf,
  type Book
} from './model';

const entry = (id: number, peerId: string, alias: string, folder: number | null = null, more: Record<string, unknown> = {}) => ({
  id,
  peerId,
  alias,
  folder,
  os: null,
  version: null,
  lastSeen: null,
  ...more
});

function book(entries: unknown[], folders: unknown[] = []): Book {
  const b = parseBook({ entries, folders, canManage: true });
  if (!b) throw new Error('no book');
  return b;
}

describe('folders', () => {
  // A chain of ten: each folder the child of the one before.
  const chain = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, name: `F${i}`, parent: i === 0 ? null : i }));

  it('the tree stops below depth 8; a path holds at most 8 names', () => {
    const tree = folderTree(book([], chain).folders);
    expect(tree.map((r) => r.depth)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
    const index = indexFolders(book([], chain).folders);
    expect(folderPath(index, '9')).toBe('F1 / F2 / F3 / F4 / F5 / F6 / F7 / F8');
    expect(folderPath(index, '10').split(' / ')).toHaveLength(8);
    expect(folderPath(index, '2')).toBe('F0 / F1');
    expect(folderPath(index, null)).toBe('');
  });

  it('a folder that is its own ancestor ends the walk', () => {
    const b = book([entry(1, '111', 'a', 1)], [{ id: 1, name: 'A', parent: 2 }, { id: 2, name: 'B', parent: 1 }]);
    expect(folderTree(b.folders)).toEqual([]);
    expect(entryCounts(b.entries, indexFolders(b.folders)).byFolder.get('1')).toBe(1);
  });

  it('counts hold the descendants; choices indent by depth', () => {
    const b = book(
      [entry(1, '111111111', 'a', 1), entry(2, '222222222', 'b', 2), entry(3, '333333333', 'c', 3), entry(4, '444444444', 'd')],
      [{ id: 1, name: 'Acme', parent: null }, { id: 2, name: 'Paris', parent: 1 }, { id: 3, name: 'Floor 2', parent: 2 }, { id: 4, name: 'Beta', parent: null }]
    );
    const counts = entryCounts(b.entries, indexFolders(b.folders));
    expect([...counts.byFolder]).toEqual([['1', 3], ['2', 2], ['3', 1]]);
    expect(counts.none).toBe(1);
    expect(folderChoices(folderTree(b.folders)).map((c) => c.label)).toEqual(['Acme', '  └ Paris', '    └ Floor 2', 'Beta']);
  });
});

describe('filters', () => {
  const b = book(
    [
      entry(1, '912300000', 'Front desk', 2, { os: 'windows', version: '1.2.0' }),
      entry(2, '555555555', 'Äcme server', null, { os: 'linux', version: '1.10.0' }),
      entry(3, '444444444', 'Lab 12', null, { os: 'linux', version: '1.2.0' }),
      entry(4, '777777777', 'Printer', 1)
    ],
    [{ id: 1, name: 'Acme', parent: null }, { id: 2, name: 'Paris', parent: 1 }]
  );
  const ids = (search: string, more = {}) => filterEntries(b, { ...NO_FILTERS, search, ...more }, new Map([['912300000', true]])).map((e) => e.id);

  it.each([
    ['123', ['1']],
    ['12', ['3']],
    ['acme / paris', ['1']],
    ['ÄCME', ['2']],
    ['ACME', ['1', '4']],
    ['(.*', []],
    ['  printer ', ['4']],
    ['', ['1', '2', '3', '4']]
  ])('search %j', (search, want) => expect(ids(search)).toEqual(want));

  it.each([
    [{ folder: '1' }, ['1', '4']],
    [{ folder: '2' }, ['1']],
    [{ folder: 'none' }, ['2', '3']],
    [{ state: 'online' }, ['1']],
    [{ state: 'offline' }, ['2', '3', '4']],
    [{ os: 'linux', version: '1.2.0' }, ['3']]
  ])('%j', (more, want) => expect(ids('', more)).toEqual(want));

  it('systems sorted; versions sorted then reversed; active filters counted', () => {
    expect(systemsOf(b.entries)).toEqual(['linux', 'windows']);
    expect(versionsOf(b.entries)).toEqual(['1.2.0', '1.10.0']);
    expect(activeFilters({ ...NO_FILTERS, state: 'online', version: '1.2.0', folder: '1' })).toBe(2);
  });
});

describe('book answers, requests and times', () => {
  it('keeps ids as sent; drops malformed rows', () => {
    const b = parseBook({ entries: [{ id: 7, peerId: '123 456 789', alias: 'x', folder: 3 }, null, { id: 8 }], folders: [{ id: 3, name: 'A' }] });
    expect(b?.entries.map((e) => [e.id, e.peerId, e.folder])).toEqual([['7', '123456789', '3']]);
    expect(rawId(b, '7')).toBe(7);
    expect(rawId(b, '3')).toBe(3);
    expect(parseBook({ folders: [] })).toBeNull();
  });

  it('ids go into paths encoded', () => {
    expect(entryPath('7/x')).toBe('/v1/team/book/entries/7%2Fx');
    expect(folderApiPath('a b?')).toBe('/v1/team/book/folders/a%20b%3F');
    expect(errorCode(new Error('exists'))).toBe('exists');
    expect(errorCode('Error: not_admin')).toBe('not_admin');
  });

  it('presence spacing', () => {
    expect(presenceInterval(10)).toBe(30_000);
    expect(presenceInterval(1000)).toBe(100_000);
    expect(presenceDue(99_000, 0, 1000)).toBe(true);
    expect(presenceDue(98_999, 0, 1000)).toBe(false);
    expect(presenceDue(0, null, 1000)).toBe(true);
  });

  it.each([
    [-7200, '2 hours ago'],
    [-3 * 86400, '3 days ago'],
    [-120, '2 minutes ago'],
    [-40 * 86400, 'last month'],
    [-800 * 86400, '2 years ago']
  ])('%i s → %s', (d, want) => expect(sinceText(1_000_000 + d, 1_000_000_000, 'en-US')).toBe(want));
});
