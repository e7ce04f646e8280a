import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostPopup } from '../pageEvents';
import { FakeBridge } from '../testing/fakeBridge';
import { connectPopup, PopupMirror } from './mirror';
import { fitPopupRect, mapPopupRect, routePointer } from './rects';

const popup = (id: number, x: number, y: number, width: number, height: number, dialog = false): HostPopup => ({ id, x, y, width, height, dialog, title: `menu ${id}` });

describe('popup placement', () => {
  it.each([
    ['the picture at half size', popup(1, 200, 300, 300, 100), { width: 1920, height: 1080 }, { x: 100, y: 50, width: 960, height: 540 }, { x: 200, y: 200, width: 150, height: 50 }],
    ['a 1 px popup scaled by 0.4', popup(1, 10, 10, 1, 1), { width: 1000, height: 1000 }, { x: 0, y: 0, width: 400, height: 400 }, { x: 4, y: 4, width: 1, height: 1 }],
    ['no main size', popup(1, 10, 20, 30, 40), { width: 0, height: 0 }, { x: 5, y: 5, width: 100, height: 100 }, { x: 15, y: 25, width: 30, height: 40 }],
    ['no main height', popup(1, 10, 20, 30, 40), { width: 200, height: 0 }, { x: 0, y: 0, width: 100, height: 100 }, { x: 5, y: 10, width: 15, height: 20 }]
  ])('%s', (_, p, main, picture, want) => {
    expect(mapPopupRect(p, main, picture)).toEqual(want);
  });

  it.each([
    ['inside: unchanged', popup(1, 10, 10, 100, 50), { width: 1000, height: 500 }, { x: 10, y: 10, width: 100, height: 50 }],
    ['too wide: shrunk and moved in', popup(1, 900, 0, 2000, 100), { width: 1000, height: 500 }, { x: 0, y: 25, width: 1000, height: 50 }],
    ['past the right edge: moved in', popup(1, 950, 10, 100, 50), { width: 1000, height: 500 }, { x: 900, y: 10, width: 100, height: 50 }],
    ['empty: unchanged', popup(1, 5, 5, 0, 50), { width: 1000, height: 500 }, { x: 5, y: 5, width: 0, height: 50 }]
  ])('fit: %s', (_, p, bounds, want) => {
    expect(fitPopupRect(p, bounds)).toMatchObject(want);
  });

  const main = { width: 1000, height: 1000 };
  it.each([
    ['overlapping: the later one', { x: 0.15, y: 0.15 }, [popup(1, 100, 100, 200, 200), popup(2, 120, 120, 100, 100)], { PopupPointer: { id: 2, x: 0.3, y: 0.3 } }],
    ['the left edge is inside', { x: 0.1, y: 0.15 }, [popup(1, 100, 100, 200, 200)], { PopupPointer: { id: 1, x: 0, y: 0.25 } }],
    ['the right edge is outside', { x: 0.3, y: 0.15 }, [popup(1, 100, 100, 200, 200)], { PointerMove: { x: 0.3, y: 0.15 } }],
    ['an empty popup is skipped', { x: 0.1, y: 0.1 }, [popup(1, 100, 100, 0, 0)], { PointerMove: { x: 0.1, y: 0.1 } }]
  ])('route: %s', (_, point, list, want) => {
    expect(routePointer(point, main, list)).toEqual(want);
  });
});

describe('PopupMirror', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = new FakeBridge();
    fake.on('plugin:webview|create_webview_window', () => null);
    fake.on('plugin:window|destroy', () => null);
    fake.on('plugin:window|set_position', () => null);
    fake.on('plugin:window|set_size', () => null);
    vi.stubGlobal('window', { __TESSALINE__: fake });
  });
  afterEach(() => vi.unstubAllGlobals());

  const settle = () => new Promise((r) => setTimeout(r, 0));
  const created = () => fake.callsOf('plugin:webview|create_webview_window').map((c) => c.args.options);
  const destroyed = () => fake.callsOf('plugin:window|destroy').map((c) => c.args.label);
  const main = { width: 1920, height: 1080 };
  const picture = { x: 100, y: 50, width: 960, height: 540 };

  it('opens one window per popup, moves it when it moves, and closes only the one that left', async () => {
    const mirror = new PopupMirror(() => null, () => {});
    mirror.sync([popup(1, 200, 300, 300, 100), popup(2, 0, 0, 100, 100, true)], main, picture);
    await settle();
    expect(created()).toEqual([
      expect.objectContaining({ label: 'popup-1', url: '/popup?id=1', title: 'menu 1', x: 200, y: 200, width: 150, height: 50, decorations: false, resizable: false, skipTaskbar: true, parent: 'main', focus: false, transparent: true }),
      expect.objectContaining({ label: 'popup-2', focus: true })
    ]);
    mirror.sync([popup(1, 200, 300, 300, 100), popup(2, 0, 0, 100, 100, true)], main, picture);
    await settle();
    expect(fake.callsOf('plugin:window|set_position')).toEqual([]);
    mirror.sync([popup(2, 20, 0, 100, 100, true)], main, picture);
    await settle();
    expect(destroyed()).toEqual(['popup-1']);
    expect(fake.callsOf('plugin:window|set_position').map((c) => c.args)).toEqual([{ label: 'popup-2', value: { x: 110, y: 50 } }]);
    expect(created()).toHaveLength(2);
  });

  it('closes every window when the picture goes, and on close', async () => {
    const mirror = new PopupMirror(() => null, () => {});
    mirror.sync([popup(1, 0, 0, 10, 10), popup(2, 0, 0, 10, 10)], main, picture);
    mirror.sync([popup(1, 0, 0, 10, 10), popup(2, 0, 0, 10, 10)], main, null);
    await settle();
    expect(destroyed().sort()).toEqual(['popup-1', 'popup-2']);
    mirror.sync([popup(3, 0, 0, 10, 10)], main, picture);
    mirror.close();
    await settle();
    expect(destroyed()).toContain('popup-3');
    expect(fake.listenerCount('popup-ready') + fake.listenerCount('popup-input')).toBe(0);
  });

  it('answers a ready popup window with its picture, to that window only', async () => {
    const images: Record<string, string> = { '1': 'data:image/png;base64,AAAA' };
    const mirror = new PopupMirror((id) => images[id], () => {});
    await settle();
    mirror.sync([popup(1, 0, 0, 10, 10), popup(2, 0, 0, 10, 10)], main, picture);
    await fake.emit('popup-ready', { id: 1 });
    await fake.emit('popup-ready', { id: 2 });
    await settle();
    const sent = fake.callsOf('plugin:event|emit_to').filter((c) => c.args.event === 'popup-image').map((c) => c.args);
    expect(sent).toEqual([{ target: 'popup-1', event: 'popup-image', payload: { id: 1, url: 'data:image/png;base64,AAAA' } }]);
    mirror.close();
  });

  it('passes a popup window input on with its id', async () => {
    const got: unknown[] = [];
    const mirror = new PopupMirror(() => null, (id, input) => got.push([id, input]));
    await settle();
    mirror.sync([popup(7, 0, 0, 10, 10)], main, picture);
    await fake.emit('popup-input', { id: 7, input: { kind: 'move', x: 0.5, y: 0.5 } });
    await fake.emit('popup-input', { id: 8, input: { kind: 'move', x: 0.5, y: 0.5 } });
    expect(got).toEqual([[7, { kind: 'move', x: 0.5, y: 0.5 }]]);
    mirror.close();
  });

  it('the popup page takes only its own picture, announced after it listens', async () => {
    const urls: string[] = [];
    const link = connectPopup(5, (u) => urls.push(u));
    await settle();
    expect(fake.callsOf('plugin:event|emit').map((c) => c.args)).toEqual([{ event: 'popup-ready', payload: { id: 5 } }]);
    fake.deliver('popup-image', { id: 4, url: 'a' });
    fake.deliver('popup-image', { id: 5, url: 'b' });
    link.input({ kind: 'wheel', deltaX: 0, deltaY: 3, deltaMode: 0 });
    link.stop();
    fake.deliver('popup-image', { id: 5, url: 'c' });
    expect(urls).toEqual(['b']);
    expect(fake.callsOf('plugin:event|emit').at(-1)?.args).toEqual({ event: 'popup-input', payload: { id: 5, input: { kind: 'wheel', deltaX: 0, deltaY: 3, deltaMode: 0 } } });
  });
});
