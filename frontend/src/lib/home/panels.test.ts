import { describe, expect, it } from 'vitest';
import { homePanels, menuEntries } from './panels';
import { home } from './homeState.svelte';

const ALL = homePanels(null);

describe('home panels', () => {
  it.each([
    ['nothing stored', null, ALL],
    ['a list', [false], ALL],
    ['a text', 'false', ALL],
    ['only false hides', { book: false, recent: 0, invite: null, history: 'no' }, { ...ALL, book: false }],
    ['every panel off', { book: false, recent: false, invite: false, history: false, favorites: false, unattended: false }, {
      book: false, recent: false, invite: false, history: false, favorites: false, unattended: false, settings: true
    }]
  ])('%s', (_, record, panels) => expect(homePanels(record)).toEqual(panels));
});

describe('settings menu', () => {
  it.each([
    [false, false, false, ALL, ['history', 'settings', 'quit']],
    [true, false, false, ALL, ['history', 'invite', 'settings', 'setup', 'quit']],
    // A manager without a book has nothing to record.
    [true, false, true, ALL, ['history', 'invite', 'settings', 'setup', 'quit']],
    [true, true, false, ALL, ['book', 'history', 'invite', 'settings', 'quit']],
    [true, true, true, ALL, ['book', 'history', 'recordings', 'invite', 'settings', 'quit']],
    // A book alone allows invites, even signed out.
    [false, true, false, ALL, ['book', 'history', 'invite', 'settings', 'quit']],
    [true, true, true, { ...ALL, history: false, invite: false }, ['book', 'recordings', 'settings', 'quit']]
  ])('signed in %s, book %s, manage %s', (signedIn, book, manage, panels, want) =>
    expect(menuEntries({ signedIn, book, manage, panels })).toEqual(want)
  );
});

describe('home state', () => {
  const a = { id: 'a' };
  const b = { id: 'b' };

  it('a device toggles the panel; picking devices closes it', () => {
    home.reset();
    home.toggle(a);
    expect(home.chosen).toBe(a);
    home.toggle(b);
    expect(home.chosen).toBe(b);
    home.toggle({ ...b });
    expect(home.chosen).toBeNull();
    home.open(a);
    home.picked = [];
    expect(home.chosen).toBe(a);
    home.picked = [b];
    expect(home.chosen).toBeNull();
  });
});
