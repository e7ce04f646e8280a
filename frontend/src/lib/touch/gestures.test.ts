import { describe, expect, it } from 'vitest';
import type { InputEvent } from '../session-input/keys';
import type { HostPopup } from '../pageEvents';
import { TouchGestures, type InputMode } from './gestures';
import { TouchRunner } from './runner';
import { StickyModifiers } from './sticky';
import { IDENTITY, isZoomed, type ViewTransform } from './view';

type Step = ['start' | 'move' | 'end' | 'cancel', number, number, number, number] | ['tick', number];

/** The machines wired as the touch controls wire them, over a 1000 × 500 picture at (0, 0). */
function rig({ hostOs = 'windows', mode = 'touch' as InputMode, popups = [] as HostPopup[], textFocus = false } = {}) {
  const sent: InputEvent[] = [];
  const gestures = new TouchGestures();
  const sticky = new StickyModifiers();
  let view: ViewTransform = { ...IDENTITY };
  const state = { keyboard: false, automatic: false, loupe: null as { x: number; y: number } | null };
  const runner = new TouchRunner({
    send: (e) => sent.push(e),
    sticky,
    hostOs: () => hostOs,
    control: () => true,
    mode: () => mode,
    picture: () => ({ x: view.x, y: view.y, width: 1000 * view.scale, height: 500 * view.scale }),
    viewRect: () => ({ x: 0, y: 0, width: 1000, height: 500 }),
    view: () => view,
    setView: (v) => (view = v),
    popups: () => ({ main: { width: 1000, height: 500 }, list: popups }),
    textFocus: () => textFocus,
    keyboardOpen: () => state.keyboard,
    setKeyboard: (open, automatic) => Object.assign(state, { keyboard: open, automatic }),
    loupe: (at) => (state.loupe = at)
  });
  const play = (steps: Step[]) => {
    for (const s of steps) {
      gestures.mode = mode;
      gestures.zoomed = isZoomed(view);
      if (s[0] === 'tick') runner.run(gestures.tick(s[1]));
      else runner.run(gestures[s[0]](s[1], s[2], s[3], s[4]));
    }
    return sent.splice(0);
  };
  return { play, sticky, state, view: () => view, gestures };
}

const move = (x: number, y: number) => ({ PointerMove: { x, y } });
const btn = (button: string, down: boolean) => ({ PointerButton: { button, down } });
const key = (k: string, down: boolean) => ({ Key: { key: k, down } });
const tap = (at: number, x: number, y: number, id = 1): Step[] => [
  ['start', id, x, y, at],
  ['end', id, x, y, at + 80]
];

describe('touch gestures on the session', () => {
  it('a quick tap sends Tap, then a left press and release at the point', () => {
    const r = rig();
    expect(r.play(tap(0, 500, 250))).toEqual([move(0.5, 0.5), { Tap: {} }, btn('Left', true), btn('Left', false)]);
  });

  it('a second tap 300 ms and 10 px later clicks at the first point', () => {
    const r = rig();
    r.play(tap(0, 500, 250));
    expect(r.play(tap(300, 510, 250))).toEqual([move(0.5, 0.5), { Tap: {} }, btn('Left', true), btn('Left', false)]);
    // a tap far from the last one clicks where it is
    expect(r.play(tap(600, 100, 250))[0]).toEqual(move(0.1, 0.5));
  });

  it('a finger held 450 ms shows the loupe and presses; lifting releases', () => {
    const r = rig();
    expect(r.play([['start', 1, 200, 100, 0], ['tick', 449]])).toEqual([]);
    expect(r.play([['tick', 450]])).toEqual([move(0.2, 0.2), btn('Left', true)]);
    expect(r.state.loupe).toEqual({ x: 200, y: 100 });
    expect(r.play([['move', 1, 300, 100, 500]])).toEqual([move(0.3, 0.2)]);
    expect(r.state.loupe).toEqual({ x: 300, y: 100 });
    expect(r.play([['end', 1, 300, 100, 600]])).toEqual([btn('Left', false)]);
    expect(r.state.loupe).toBeNull();
  });

  it('two fingers tapped within 400 ms right-click at their midpoint', () => {
    const r = rig();
    const steps: Step[] = [['start', 1, 100, 100, 0], ['start', 2, 300, 300, 20], ['end', 1, 100, 100, 300], ['end', 2, 300, 300, 310]];
    expect(r.play(steps)).toEqual([move(0.2, 0.4), btn('Right', true), btn('Right', false)]);
    // held too long: nothing
    expect(r.play([['start', 1, 100, 100, 1000], ['start', 2, 300, 300, 1000], ['end', 1, 100, 100, 1500], ['end', 2, 300, 300, 1500]])).toEqual([]);
  });

  it('two fingers moved together drag the window under them', () => {
    const r = rig();
    const out = r.play([
      ['start', 1, 100, 100, 0],
      ['start', 2, 300, 100, 0],
      ['move', 1, 108, 100, 20],
      ['move', 2, 308, 100, 20],
      ['move', 1, 116, 100, 40],
      ['move', 2, 316, 100, 40],
      ['end', 1, 116, 100, 100],
      ['end', 2, 316, 100, 100]
    ]);
    expect(out).toEqual([
      move(0.2, 0.2),
      { MoveWindow: {} },
      btn('Left', true),
      move(0.212, 0.2),
      move(0.216, 0.2),
      btn('Left', false)
    ]);
  });

  it('pinching zooms up to 5×, and one finger then pans instead of scrolling', () => {
    const r = rig();
    r.play([['start', 1, 400, 250, 0], ['start', 2, 600, 250, 0], ['move', 2, 800, 250, 50], ['end', 1, 400, 250, 90], ['end', 2, 800, 250, 90]]);
    expect(r.view().scale).toBeCloseTo(2);
    r.play([['start', 1, 400, 250, 200], ['start', 2, 420, 250, 200], ['move', 2, 900, 250, 250], ['end', 1, 0, 0, 260], ['end', 2, 0, 0, 260]]);
    expect(r.view().scale).toBe(5);
    const before = r.view();
    expect(r.play([['start', 1, 500, 250, 400], ['move', 1, 480, 250, 420], ['move', 1, 470, 250, 430], ['end', 1, 470, 250, 440]])).toEqual([]);
    expect(r.view().x).toBe(before.x - 30);
  });

  it('one finger scrolls by 1.5 per pixel, the rest carried over', () => {
    const r = rig();
    r.play([['start', 1, 500, 250, 0]]);
    // the pointer goes to where the finger came down first
    expect(r.play([['move', 1, 500, 240, 10]])).toEqual([move(0.5, 0.5), { Wheel: { dx: 0, dy: 15 } }]);
    expect(r.play([['move', 1, 500, 237, 20]])).toEqual([{ Wheel: { dx: 0, dy: 4 } }]);
    expect(r.play([['move', 1, 500, 236, 30]])).toEqual([{ Wheel: { dx: 0, dy: 2 } }]);
    expect(r.play([['end', 1, 500, 236, 40]])).toEqual([]);
  });

  it('a trackpad tap clicks at the virtual pointer, a trackpad drag moves it faster the quicker it goes', () => {
    const r = rig({ mode: 'trackpad' });
    expect(r.play(tap(0, 900, 400))).toEqual([{ Tap: {} }, btn('Left', true), btn('Left', false)]);
    const out = r.play([['start', 1, 500, 250, 1000], ['move', 1, 512, 250, 1010], ['end', 1, 512, 250, 1020]]);
    // 12 px: factor 2 → 24 px of 1000
    expect(out).toEqual([move(0.524, 0.5)]);
  });

  it.each([
    ['windows', [key('Meta', true), key('Tab', true), key('Tab', false), key('Meta', false)]],
    ['macos', [key('Control', true), key('ArrowUp', true), key('ArrowUp', false), key('Control', false)]]
  ])('three fingers swiped up 61 px on a %s host open the task view', (hostOs, keys) => {
    const r = rig({ hostOs });
    const fingers = [1, 2, 3];
    const steps: Step[] = [...fingers.map((f): Step => ['start', f, 100 * f, 300, 0]), ...fingers.map((f): Step => ['move', f, 100 * f, 239, 50])];
    steps.push(...fingers.map((f): Step => ['end', f, 100 * f, 239, 100]));
    expect(r.play(steps)).toEqual(keys);
  });

  it('three fingers swiped 140 px to the right hold Alt, Tab twice, Alt up on lift', () => {
    const r = rig();
    const fingers = [1, 2, 3];
    const out = r.play([
      ...fingers.map((f): Step => ['start', f, 100 * f, 300, 0]),
      ...fingers.map((f): Step => ['move', f, 100 * f + 140, 300, 50])
    ]);
    expect(out).toEqual([key('Alt', true), key('Tab', true), key('Tab', false), key('Tab', true), key('Tab', false)]);
    expect(r.play([['end', 1, 0, 0, 200]])).toEqual([key('Alt', false)]);
    expect(r.play([['end', 2, 0, 0, 200], ['end', 3, 0, 0, 200]])).toEqual([]);
  });

  it('a three-finger tap toggles the keyboard', () => {
    const r = rig();
    r.play([['start', 1, 100, 100, 0], ['start', 2, 200, 100, 0], ['start', 3, 300, 100, 0], ['end', 1, 100, 100, 100], ['end', 2, 0, 0, 100], ['end', 3, 0, 0, 100]]);
    expect(r.state).toMatchObject({ keyboard: true, automatic: false });
  });

  it('a tap on a text field the host reports opens the keyboard automatically', () => {
    const r = rig({ textFocus: true });
    r.play(tap(0, 500, 250));
    expect(r.state).toMatchObject({ keyboard: true, automatic: true });
  });

  it('a tap off the picture sends nothing', () => {
    const r = rig();
    expect(r.play(tap(0, 1200, 250))).toEqual([]);
  });

  it('a point on a mirrored popup goes to the popup', () => {
    const r = rig({ popups: [{ id: 4, x: 400, y: 200, width: 200, height: 100, dialog: false, title: '' }] });
    expect(r.play(tap(0, 450, 225))[0]).toEqual({ PopupPointer: { id: 4, x: 0.25, y: 0.25 } });
  });

  it('a cancelled drag releases the button', () => {
    const r = rig();
    r.play([['start', 1, 200, 100, 0], ['tick', 500]]);
    expect(r.play([['cancel', 1, 200, 100, 600]])).toEqual([btn('Left', false)]);
    expect(r.gestures.phase.name).toBe('idle');
  });
});

describe('sticky modifiers', () => {
  it('Control tapped once wraps the next key only', () => {
    const r = rig();
    r.sticky.tap('Control', 0);
    expect(r.sticky.state('Control')).toBe('once');
    expect(r.sticky.around([key('Tab', true), key('Tab', false)])).toEqual([key('Control', true), key('Tab', true), key('Tab', false), key('Control', false)]);
    expect(r.sticky.around([key('c', true), key('c', false)])).toEqual([key('c', true), key('c', false)]);
  });

  it.each([
    [200, 'locked'],
    [350, 'locked'],
    [351, 'off']
  ])('a second tap %i ms later → %s', (later, state) => {
    const s = new StickyModifiers();
    s.tap('Control', 1000);
    s.tap('Control', 1000 + later);
    expect(s.state('Control')).toBe(state);
  });

  it('a locked modifier stays on for every key until tapped again', () => {
    const s = new StickyModifiers();
    s.tap('Alt', 0);
    s.tap('Alt', 100);
    for (let i = 0; i < 2; i++) expect(s.around([key('x', true)])).toEqual([key('Alt', true), key('x', true), key('Alt', false)]);
    s.tap('Alt', 5000);
    expect(s.any).toBe(false);
  });

  it('held modifiers go down in a fixed order and up in reverse', () => {
    const s = new StickyModifiers();
    for (const k of ['Meta', 'Shift', 'Control'] as const) s.tap(k, 0);
    expect(s.around([key('a', true)])).toEqual([
      key('Control', true),
      key('Shift', true),
      key('Meta', true),
      key('a', true),
      key('Meta', false),
      key('Shift', false),
      key('Control', false)
    ]);
  });

  it('Shift with a long press: Shift down before the button, up after its release', () => {
    const r = rig();
    r.sticky.tap('Shift', 0);
    r.play([['start', 1, 200, 100, 0], ['tick', 450]]);
    expect(r.play([['end', 1, 200, 100, 900]])).toEqual([btn('Left', false), key('Shift', false)]);
    r.sticky.tap('Shift', 1000);
    const out = r.play([['start', 1, 200, 100, 2000], ['tick', 2450], ['end', 1, 200, 100, 2600]]);
    expect(out).toEqual([move(0.2, 0.2), key('Shift', true), btn('Left', true), btn('Left', false), key('Shift', false)]);
    expect(r.sticky.any).toBe(false);
  });

  it('a wheel goes with the held modifiers and lets none go', () => {
    const s = new StickyModifiers();
    s.tap('Control', 0);
    expect(s.alongside([{ Wheel: { dx: 0, dy: 3 } }])).toEqual([key('Control', true), { Wheel: { dx: 0, dy: 3 } }, key('Control', false)]);
    expect(s.state('Control')).toBe('once');
  });
});
