import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RECENT_PROGRAMS_KEY } from '../connect/recentPrograms';
import { MemoryStorage } from '../testing/fakeBridge';
import { fitWindow, oneToOne, pickerWindow, programCorners, type FitInput } from './fitting';
import { matchApp, similar, tooOldForPrograms } from './match';
import { recentPrograms, storeRecentProgram } from './recents';
import { centralRect, driftStep, placeShape, radiusOf, seeded, type Shape } from './shapes';
import { titleHit, TitleClickGuard } from './titleBar';

const apps = (...names: string[]) => names.map((name, id) => ({ id, name, icon: null }));

describe('finding the wanted program', () => {
  it.each([
    ['word', ['Text Word Studio', 'WordPad'], 'Text Word Studio'],
    ['WORD ', ['Word', 'Text Word Studio'], 'Word'],
    ['notes app', ['Notes'], 'Notes'],
    ['', ['Notes'], null],
    ['   ', ['Notes'], null],
    [null, ['Notes'], null],
    ['c++', ['Visual C++ Studio', 'Calc'], 'Visual C++ Studio'],
    ['(a|b)*', ['Notes'], null],
    // names of two letters are too short to count as part of the wanted name
    ['notes app', ['No', 'pp'], null],
    ['Pad', ['Go'], null]
  ])('%j in %j → %j', (want, names, found) => {
    expect(matchApp(want, apps(...names))?.name ?? null).toBe(found);
  });

  it.each([
    ['Notes', ' notes ', true],
    ['Notes', 'Notes Pro', true],
    ['Go', 'Google', false],
    ['Sheets', 'Writer', false]
  ])('similar(%j, %j) = %j', (a, b, same) => expect(similar(a, b)).toBe(same));

  it.each([
    ['2.0.3', true],
    ['2.0', true],
    ['abc', true],
    ['', true],
    ['1.9.99', true],
    ['2.0.4', false],
    ['2.0.4-beta', false],
    ['2.0.10', false],
    ['2.1.0+build5', false],
    ['10.0.0', false]
  ])('version %j too old: %j', (version, old) => expect(tooOldForPrograms(version)).toBe(old));
});

describe('recent programs', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = new MemoryStorage();
    vi.stubGlobal('localStorage', storage);
  });
  afterEach(() => vi.unstubAllGlobals());

  const names = (id: string) => recentPrograms(id).map((e) => e.name);

  it('keeps each program once, newest first, at most three, per device', () => {
    for (let i = 0; i < 3; i++) storeRecentProgram('111', { name: 'Sheets', icon: 'data:,s' });
    storeRecentProgram('111', { name: 'Writer', icon: null });
    expect(recentPrograms('111')).toEqual([
      { name: 'Writer', icon: null },
      { name: 'Sheets', icon: 'data:,s' }
    ]);
    for (const n of ['Draw', 'Calc', 'Mail']) storeRecentProgram('111', { name: n, icon: null });
    expect(names('111')).toEqual(['Mail', 'Calc', 'Draw']);
    expect(names('222')).toEqual([]);
    storeRecentProgram('222', { name: 'Notes', icon: null });
    expect(names('111')).toEqual(['Mail', 'Calc', 'Draw']);
  });

  it('a similar name replaces the older entry', () => {
    storeRecentProgram('1', { name: 'Notes', icon: null });
    storeRecentProgram('1', { name: 'Notes Pro', icon: null });
    expect(names('1')).toEqual(['Notes Pro']);
  });

  it.each(['not json', '[1,2]', '"text"', 'null', '{"1": "Notes"}', '{"1": [{"name": 5}, null, {"icon": "x"}]}'])(
    'junk %j reads as empty and is written over',
    (junk) => {
      storage.setItem(RECENT_PROGRAMS_KEY, junk);
      expect(recentPrograms('1')).toEqual([]);
      storeRecentProgram('1', { name: 'Notes', icon: null });
      expect(names('1')).toEqual(['Notes']);
    }
  );

  it('a failing storage changes nothing and throws nothing', () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      }
    });
    expect(() => storeRecentProgram('1', { name: 'Notes', icon: null })).not.toThrow();
    expect(recentPrograms('1')).toEqual([]);
  });
});

describe('window fitting', () => {
  const base: FitInput = {
    work: { x: 0, y: 40, width: 1920, height: 1040 },
    scale: 1,
    outer: { width: 1000, height: 700 },
    view: { width: 1000, height: 700 },
    picture: { width: 2560, height: 1440 },
    program: false,
    hostOs: 'linux',
    shownPoints: null
  };

  it.each([
    ['ordinary session, large picture', {}, { width: 1627, height: 915 }],
    ['Windows program, small picture stays 1:1', { program: true, hostOs: 'windows', picture: { width: 800, height: 600 } }, { width: 800, height: 600 }],
    ['ordinary session, small picture grows', { picture: { width: 800, height: 600 } }, { width: 1220, height: 915 }],
    [
      'macOS at scale 2, the window 300 points high',
      { program: true, hostOs: 'macos', scale: 2, shownPoints: 300, work: { x: 0, y: 0, width: 3840, height: 2160 }, outer: { width: 2000, height: 1400 }, picture: { width: 1200, height: 600 } },
      { width: 1200, height: 600 }
    ],
    [
      'macOS without the points: half the scale',
      { program: true, hostOs: 'macos', scale: 2, work: { x: 0, y: 0, width: 3840, height: 2160 }, outer: { width: 2000, height: 1400 }, picture: { width: 1200, height: 600 } },
      { width: 1200, height: 600 }
    ],
    ['the chrome is kept', { outer: { width: 1010, height: 740 }, program: true, hostOs: 'windows', picture: { width: 800, height: 600 } }, { width: 810, height: 640 }]
  ])('%s', (_, change, size) => {
    const f = { ...base, ...change } as FitInput;
    const r = fitWindow(f)!;
    expect({ width: r.width, height: r.height }).toEqual(size);
    expect(r.x).toBe(Math.round(f.work.x + (f.work.width - r.width) / 2));
    expect(r.y).toBe(Math.round(f.work.y + (f.work.height - r.height) / 2));
  });

  it('no picture or no room: no change', () => {
    expect(fitWindow({ ...base, picture: { width: 0, height: 0 } })).toBeNull();
    expect(fitWindow({ ...base, work: { x: 0, y: 0, width: 100, height: 100 }, outer: { width: 1000, height: 800 } })).toBeNull();
  });

  it('the picker takes 760 × 560 logical pixels within 88 % of the work area', () => {
    expect(pickerWindow({ x: 0, y: 40, width: 1920, height: 1040 }, 1)).toEqual({ x: 580, y: 280, width: 760, height: 560 });
    expect(pickerWindow({ x: 0, y: 0, width: 1000, height: 600 }, 2)).toEqual({ x: 60, y: 36, width: 880, height: 528 });
  });

  it('1:1 within 4 px on both axes; corners by host', () => {
    expect(oneToOne({ width: 804, height: 596 }, { width: 800, height: 600 })).toBe(true);
    expect(oneToOne({ width: 805, height: 600 }, { width: 800, height: 600 })).toBe(false);
    expect(programCorners('macos', 0.5)).toEqual({ radius: 8, clip: 0 });
    expect(programCorners('windows', 1)).toEqual({ radius: 8, clip: 1 });
    expect(programCorners('linux', 1)).toEqual({ radius: 0, clip: 0 });
  });
});

describe('title bar', () => {
  it.each([
    ['windows', 780, 10, 'close'],
    ['windows', 730, 10, 'maximize'],
    ['windows', 690, 10, 'minimize'],
    ['windows', 400, 10, 'drag'],
    ['windows', 400, 40, null],
    ['windows', 655, 10, 'drag'],
    ['windows', 661, 10, null],
    ['macos', 10, 10, 'close'],
    ['macos', 30, 10, 'minimize'],
    ['macos', 50, 10, 'maximize'],
    ['macos', 75, 10, null],
    ['macos', 300, 10, 'drag'],
    ['macos', 30, 30, null]
  ])('%s host, press at %d, %d → %j', (os, x, y, hit) => expect(titleHit(os, x, y, 800, 1)).toBe(hit));

  it('the zones scale with the picture', () => {
    expect(titleHit('windows', 400 - 20, 60, 400, 2)).toBe('close');
    expect(titleHit('windows', 400 - 20, 70, 400, 2)).toBeNull();
  });

  it('the guard swallows one pointer-up after it was armed; press and reset disarm it', () => {
    const g = new TitleClickGuard();
    expect(g.take()).toBe(false);
    g.arm();
    expect(g.take()).toBe(true);
    expect(g.take()).toBe(false);
    g.arm();
    g.press();
    expect(g.take()).toBe(false);
    g.arm();
    g.reset();
    expect(g.take()).toBe(false);
  });
});

describe('drifting shapes', () => {
  it.each([1, 7, 42, 1234])('seed %d: no two shapes within their radii + 10, none near the middle', (seed) => {
    const random = seeded(seed);
    const [w, h] = [760, 520];
    const middle = centralRect(w, h);
    let shown: Shape[] = [];
    for (let id = 0; id < 60; id++) {
      const { leaving, added } = driftStep(random, w, h, shown, id);
      if (leaving) shown = shown.filter((s) => s !== leaving);
      if (added) shown.push(added);
      expect(shown.length).toBeLessThanOrEqual(6);
    }
    expect(shown.length).toBeGreaterThan(0);
    for (const s of shown) {
      const dx = Math.max(middle.left - s.x, 0, s.x - middle.right);
      const dy = Math.max(middle.top - s.y, 0, s.y - middle.bottom);
      expect(Math.hypot(dx, dy)).toBeGreaterThanOrEqual(radiusOf(s) + 8);
      for (const o of shown) if (o !== s) expect(Math.hypot(o.x - s.x, o.y - s.y)).toBeGreaterThan(radiusOf(s) + radiusOf(o) + 10);
    }
  });

  it('the same seed gives the same shapes; a full area gives none', () => {
    expect(placeShape(seeded(5), 800, 600, [], 1)).toEqual(placeShape(seeded(5), 800, 600, [], 1));
    expect(placeShape(seeded(5), 300, 200, [], 1)).toBeNull();
  });
});
