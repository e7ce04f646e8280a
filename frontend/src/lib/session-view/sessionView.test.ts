import { describe, expect, it } from 'vitest';
import {
  durationText,
  fitInto,
  folderOf,
  hostLabel,
  hostPointerBox,
  latencyTone,
  localPointerSize,
  phoneBox,
  rateText,
  windowTitle
} from './format';
import { inEdgeZone } from './autoHide.svelte';
import { toolGroups, toolList, type ToolFacts } from './tools';

const BASE: ToolFacts = {
  deviceScreen: false,
  fit: 0,
  download: false,
  upload: false,
  control: false,
  hostOs: 'linux',
  manageable: [],
  touch: false,
  displays: 1,
  showBackdrop: true,
  showStats: true
};
const ALL_RIGHTS = { download: true, upload: true, control: true };

describe('tool list', () => {
  it.each<[string, Partial<ToolFacts>, string[]]>([
    ['linux, control, nothing manageable', { control: true }, ['fullscreen', 'fit', 'board', 'screenshot', 'mic', 'pointer', 'record', 'quality', 'backdrop', 'volume', 'stats']],
    ['windows with control: actions', { hostOs: 'windows', control: true }, ['fullscreen', 'fit', 'board', 'actions', 'screenshot', 'mic', 'pointer', 'record', 'quality', 'backdrop', 'volume', 'stats']],
    ['windows without control: no actions', { hostOs: 'windows' }, ['fullscreen', 'fit', 'board', 'screenshot', 'mic', 'pointer', 'record', 'quality', 'backdrop', 'volume', 'stats']],
    ['something manageable: actions; "print": print', { manageable: ['print', 'lock'], download: true }, ['fullscreen', 'fit', 'board', 'files', 'actions', 'screenshot', 'print', 'mic', 'pointer', 'record', 'quality', 'backdrop', 'volume', 'stats']],
    ['print never in the touch layout', { manageable: ['print'], touch: true }, ['fullscreen', 'fit', 'board', 'actions', 'screenshot', 'mic', 'pointer', 'record', 'quality', 'backdrop', 'volume', 'stats']],
    ['android with every right', { ...ALL_RIGHTS, hostOs: 'android', manageable: ['print', 'lock'], displays: 2 }, ['fullscreen', 'fit', 'board', 'screenshot', 'mic', 'phoneFrame', 'record', 'quality', 'backdrop', 'volume', 'stats']],
    ['two displays; a fit step; no backdrop or stats', { displays: 2, fit: 1, showBackdrop: false, showStats: false }, ['fullscreen', 'fit', 'fitReset', 'board', 'screenshot', 'mic', 'pointer', 'record', 'display', 'quality', 'volume']],
    ['responsive mode: apps instead of fit', { deviceScreen: true, fit: 2, upload: true }, ['fullscreen', 'apps', 'board', 'files', 'screenshot', 'mic', 'pointer', 'record', 'quality', 'backdrop', 'volume', 'stats']]
  ])('%s', (_, facts, want) => expect(toolList({ ...BASE, ...facts })).toEqual(want));

  it('groups keep their own order, drop empty ones and put the rest last', () => {
    const tools = toolList({ ...BASE, ...ALL_RIGHTS, hostOs: 'windows', manageable: ['print'], displays: 2 });
    expect(toolGroups(tools)).toEqual([
      ['fullscreen', 'fit', 'display'],
      ['board', 'files', 'actions'],
      ['record', 'screenshot'],
      ['mic', 'volume'],
      ['pointer', 'print', 'quality', 'backdrop'],
      ['stats']
    ]);
    expect(toolGroups(['board', 'fullscreen'])).toEqual([['fullscreen'], ['board']]);
  });
});

describe('texts of the statistics', () => {
  it.each<[number | null, string, string]>([
    [950, 'viewer.kbps', '950'],
    [12500, 'viewer.mbps', '12.5'],
    [1000, 'viewer.mbps', '1.0'],
    [null, 'viewer.mbps', '-']
  ])('rate %s → %s %s', (kbps, key, value) => expect(rateText(kbps)).toEqual({ key, values: { value } }));

  it.each([
    [3725, '1:02:05'],
    [65, '1:05'],
    [0, '0:00'],
    [3600, '1:00:00']
  ])('%i s → %s', (s, text) => expect(durationText(s)).toBe(text));

  it.each<[number | null, string]>([
    [59, 'green'],
    [60, 'amber'],
    [149, 'amber'],
    [150, 'red'],
    [null, 'grey']
  ])('latency %s → %s', (ms, tone) => expect(latencyTone(ms)).toBe(tone));
});

describe('labels', () => {
  it.each([
    ['/home/ann/Pictures/Tessaline/shot.png', 'Tessaline'],
    ['C:\\Users\\ann\\Downloads\\shot.png', 'Downloads'],
    ['shot.png', '']
  ])('folder of %s', (path, folder) => expect(folderOf(path)).toBe(folder));

  it('host label: the alias of the matching recent entry, else the name, else the ID', () => {
    const recent = [{ id: 111222333, alias: 'Other' }, { id: 123456789, alias: 'Office' }];
    expect(hostLabel(recent, '123456789', 'pc-7')).toBe('Office');
    expect(hostLabel([{ id: 123456789, alias: '' }], '123456789', 'pc-7')).toBe('pc-7');
    expect(hostLabel(null, '123456789', '')).toBe('123-456-789');
  });

  it('window title: the shown app and host while responsive mode shows one', () => {
    expect(windowTitle({ app: 'Notes', title: 'todo.txt' }, true, 'Office')).toBe('Notes (Office)');
    expect(windowTitle({ app: 'Notes', title: 'todo.txt' }, false, 'Office')).toBe('Tessaline');
    expect(windowTitle(null, true, 'Office')).toBe('Tessaline');
  });
});

describe('pointer and phone geometry', () => {
  const shape = (width: number, height: number, displayWidth: number) => ({ url: 'data:', width, height, hotX: 4, hotY: 6, displayWidth });

  it('local pointer: scaled with the picture, default above 128 px, hot spot inside', () => {
    expect(localPointerSize(shape(64, 64, 1000), 3000)).toBeNull();
    expect(localPointerSize(shape(32, 32, 1000), 2000)).toEqual({ width: 64, height: 64, hotX: 8, hotY: 12 });
    expect(localPointerSize(shape(32, 32, 1000), null)).toEqual({ width: 32, height: 32, hotX: 4, hotY: 6 });
    expect(localPointerSize({ ...shape(2, 2, 1000), hotX: 9, hotY: 9 }, 1000)).toEqual({ width: 2, height: 2, hotX: 1, hotY: 1 });
  });

  it('host pointer: at its fraction of the placed picture, the shape shifted by its scaled hot spot', () => {
    const rect = { x: 10, y: 20, width: 400, height: 300 };
    expect(hostPointerBox(rect, { x: 0.5, y: 0.5, visible: true }, null)).toEqual({ left: 210, top: 170, width: 0, height: 0 });
    expect(hostPointerBox(rect, { x: 0.5, y: 0.5, visible: true }, shape(16, 16, 800))).toEqual({ left: 208, top: 167, width: 8, height: 8 });
  });

  it.each([
    ['android', 872, 752],
    ['ios', 952, 752]
  ])('%s in 1000×800: picture box %i×%i', (os, w, h) => expect(phoneBox(1000, 800, os)).toEqual({ width: w, height: h }));

  it('fits a picture into a box', () => {
    expect(fitInto(1080, 2400, { width: 872, height: 752 })).toEqual({ width: 338, height: 752 });
    expect(fitInto(0, 10, { width: 10, height: 10 })).toEqual({ width: 0, height: 0 });
  });
});

describe('edge zones of hidden bars', () => {
  // a 1000 × 800 window
  it.each<[string, number, number, 'top' | 'right' | 'left' | 'bottom' | 'none', number, boolean]>([
    ['top edge, any toolbar', 500, 24, 'right', 24, true],
    ['below the top zone', 500, 25, 'top', 24, false],
    ['full screen: 8 px', 500, 9, 'top', 8, false],
    ['right edge with the toolbar there', 980, 400, 'right', 24, true],
    ['right edge with the toolbar left', 980, 400, 'left', 24, false],
    ['left edge with the toolbar there', 10, 400, 'left', 24, true],
    ['bottom edge with the toolbar there', 500, 790, 'bottom', 24, true],
    ['bottom edge in the touch layout', 500, 790, 'none', 24, false]
  ])('%s', (_, x, y, toolbar, zone, inside) => expect(inEdgeZone(x, y, 1000, 800, toolbar, zone)).toBe(inside));
});
