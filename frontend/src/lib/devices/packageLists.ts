// Named package lists, kept in local storage for the setup tab and the bulk jobs. Lists are told
// apart by their exact name.
import { readKey, writeKey } from '$lib/storage';
import { PACKAGE_ID } from './format';

export const PACKAGE_LISTS_KEY = 'tessaline.packageLists';

export interface PackageList {
  name: string;
  ids: string[];
}

const valid = (v: unknown): v is PackageList => {
  if (typeof v !== 'object' || v === null) return false;
  const { name, ids } = v as Record<string, unknown>;
  return typeof name === 'string' && Array.isArray(ids) && ids.every((id) => typeof id === 'string' && PACKAGE_ID.test(id));
};

/** The stored lists; lists that are not well formed are dropped, unreadable JSON is none. */
export function readPackageLists(): PackageList[] {
  const text = readKey(PACKAGE_LISTS_KEY);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter(valid).map((l) => ({ name: l.name, ids: [...l.ids] })) : [];
  } catch {
    return [];
  }
}

export function writePackageLists(lists: readonly PackageList[]): void {
  writeKey(PACKAGE_LISTS_KEY, JSON.stringify(lists));
}

/** The lists with `list` in place of the one of the same name, or added at the end. */
export function withList(lists: readonly PackageList[], list: PackageList): PackageList[] {
  const at = lists.findIndex((l) => l.name === list.name);
  if (at < 0) return [...lists, list];
  return lists.map((l, i) => (i === at ? list : l));
}

export const withoutList = (lists: readonly PackageList[], name: string): PackageList[] => lists.filter((l) => l.name !== name);
