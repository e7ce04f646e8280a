import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, MemoryStorage } from '../testing/fakeBridge';
import { LayoutStore } from './layout.svelte';
import type { AppMode } from './types';

let fake: FakeBridge;
let storage: MemoryStorage;
let settings: unknown;

beforeEach(() => {
  fake = new FakeBridge().on('get_settings', () => settings);
  storage = new MemoryStorage();
  settings = { viewer: {} };
  vi.stubGlobal('window', { __TESSALINE__: fake });
  vi.stubGlobal('localStorage', storage);
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const sent = (cmd: string) => fake.callsOf(cmd).map((c) => c.args);
/** The layout of a desktop session, in program mode when `appMode` is given. */
const store = (appMode: AppMode | null = null) => new LayoutStore({ touch: false, screen: { appMode } });

describe('applyLayout', () => {
  const cases: [string, Record<string, unknown>, Partial<Record<keyof LayoutStore, unknown>>][] = [
    ['strength above', { backdropStrength: 150 }, { backdropStrength: 100 }],
    ['strength below', { backdropStrength: -3 }, { backdropStrength: 0 }],
    ['tone not a number', { backdropTone: 'x' }, { backdropTone: 45 }],
    ['colour taken', { backdropColor: '#ABCDEF' }, { backdropColor: '#ABCDEF' }],
    ['colour name kept', { backdropColor: 'red' }, { backdropColor: '#102030' }],
    ['short colour kept', { backdropColor: '#abc' }, { backdropColor: '#102030' }],
    ['toolbar unknown', { toolbar: 'middle' }, { toolbar: 'right' }],
    ['toolbar known', { toolbar: 'bottom' }, { toolbar: 'bottom' }],
    ['blur style missing', {}, { blurStyle: 'deep', backdrop: 'blur', showStats: true, appOnly: false, appIcon: true }],
    ['flags taken', { autoHideBar: true, statsGraph: false, appIcon: false }, { autoHideBar: true, statsGraph: false, appIcon: false }]
  ];
  it.each(cases)('%s', (_name, defaults, expected) => {
    const layout = store();
    layout.backdropColor = '#102030';
    layout.blurStyle = 'edge';
    layout.applyLayout(defaults);
    for (const [key, value] of Object.entries(expected)) expect(layout[key as keyof LayoutStore], key).toEqual(value);
  });

  it('program mode shows the program alone with its icon', () => {
    const layout = store({ id: '1', want: null, icon: null, host: '', phase: 'picking', back: null });
    layout.applyLayout({ appOnly: false, appIcon: false });
    expect([layout.appOnly, layout.appIcon]).toEqual([true, true]);
  });
});

describe('layout savers', () => {
  it('write the viewer defaults back with the change', async () => {
    settings = { viewer: { fps: 60, autoHideBar: false, backdrop: 'blur' } };
    fake.on('set_viewer_defaults', ({ defaults }) => void (settings = { viewer: defaults }));
    const layout = store();
    await layout.toggleAutoHideBar();
    await layout.setBackdrop('color', '#112233');
    await layout.setBackdropLevel('backdropTone', 70, false);
    await layout.setBackdropLevel('backdropStrength', 130, true);
    expect(sent('set_viewer_defaults').map((a) => a.defaults)).toEqual([
      { fps: 60, autoHideBar: true, backdrop: 'blur' },
      { fps: 60, autoHideBar: true, backdrop: 'color', backdropColor: '#112233' },
      { fps: 60, autoHideBar: true, backdrop: 'color', backdropColor: '#112233', backdropStrength: 100 }
    ]);
    expect([layout.autoHideBar, layout.backdrop, layout.backdropColor, layout.backdropTone, layout.backdropStrength]).toEqual([true, 'color', '#112233', 70, 100]);
  });
});

describe('phone frame', () => {
  it('the phone frame is on unless stored "0"', () => {
    expect(store().phoneFrame).toBe(true);
    store().togglePhoneFrame();
    expect(storage.getItem('tessaline.phoneFrame')).toBe('0');
    expect(store().phoneFrame).toBe(false);
  });
});
