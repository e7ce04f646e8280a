// The home screen's panel choices (stored by the appearance settings) and the entries of its
// settings menu.
import { readKey } from '$lib/storage';

export const HOME_PANELS_KEY = 'tl.homePanels';

export interface HomePanels {
  book: boolean;
  recent: boolean;
  invite: boolean;
  history: boolean;
  favorites: boolean;
  unattended: boolean;
  settings: true;
}

const NAMES = ['book', 'recent', 'invite', 'history', 'favorites', 'unattended'] as const;

/** Only an explicit false hides a panel: a missing, unreadable or partial record shows it. */
export function homePanels(record: unknown): HomePanels {
  const r = record !== null && typeof record === 'object' && !Array.isArray(record) ? (record as Record<string, unknown>) : {};
  const out = { settings: true } as HomePanels;
  for (const name of NAMES) out[name] = r[name] !== false;
  return out;
}

export function readHomePanels(): HomePanels {
  try {
    return homePanels(JSON.parse(readKey(HOME_PANELS_KEY) ?? 'null'));
  } catch {
    return homePanels(null);
  }
}

export type MenuEntry = 'book' | 'history' | 'recordings' | 'invite' | 'settings' | 'setup' | 'quit';

export interface MenuFacts {
  signedIn: boolean;
  /** A team address book exists. */
  book: boolean;
  /** The account manages the team. */
  manage: boolean;
  panels: HomePanels;
}

/** The settings menu's entries, in their order. */
export function menuEntries({ signedIn, book, manage, panels }: MenuFacts): MenuEntry[] {
  const shown: [MenuEntry, boolean][] = [
    ['book', book],
    ['history', panels.history],
    ['recordings', manage && book],
    ['invite', panels.invite && (signedIn || book)],
    ['settings', true],
    ['setup', signedIn && !book],
    ['quit', true]
  ];
  return shown.filter(([, on]) => on).map(([entry]) => entry);
}
