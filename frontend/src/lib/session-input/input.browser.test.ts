import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ALL_PERMISSIONS } from '$lib/ipc';
import { ViewerSession } from '$lib/session/viewerSession.svelte';
import { FakeBridge } from '$lib/testing/fakeBridge';
import { PictureInput } from './attach';

const MAC = 'MacIntel';
const PC = 'Win32';
const RECT = { x: 100, y: 50, width: 400, height: 200 };

let fake: FakeBridge;
let el: HTMLDivElement;
let input: PictureInput | null = null;

beforeEach(() => {
  fake = new FakeBridge().on('viewer_input', () => null);
  (window as unknown as { __TESSALINE__: FakeBridge }).__TESSALINE__ = fake;
  el = document.createElement('div');
  el.tabIndex = 0;
  document.body.append(el);
});
afterEach(() => {
  input?.detach();
  input = null;
  el.remove();
  delete (window as unknown as { __TESSALINE__?: FakeBridge }).__TESSALINE__;
});

function session(hostOs: string, rights: Partial<typeof ALL_PERMISSIONS> = {}): ViewerSession {
  const s = new ViewerSession({ touch: false });
  s.hostOs = hostOs;
  s.permissions = { ...ALL_PERMISSIONS, ...rights };
  return s;
}

function attach(platform: string, hostOs: string, rights: Partial<typeof ALL_PERMISSIONS> = {}) {
  const s = session(hostOs, rights);
  input = new PictureInput(el, { session: s, placed: () => RECT, platform });
  return s;
}

/** The sent events, short: "Meta↓", "Left↑", "move 0.5,0.5", "wheel 0,240". */
function sent(): string[] {
  return fake.callsOf('viewer_input').map(({ args }) => {
    const e = args.event;
    if (e.Key) return `${e.Key.key}${e.Key.down ? '↓' : '↑'}`;
    if (e.PointerButton) return `${e.PointerButton.button}${e.PointerButton.down ? '↓' : '↑'}`;
    if (e.PointerMove) return `move ${e.PointerMove.x},${e.PointerMove.y}`;
    if (e.Wheel) return `wheel ${e.Wheel.dx},${e.Wheel.dy}`;
    return JSON.stringify(e);
  });
}

type Mods = { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean; repeat?: boolean };
const CODES: Record<string, string> = { Meta: 'MetaLeft', Control: 'ControlLeft', Shift: 'ShiftLeft', Alt: 'AltLeft', AltGraph: 'AltRight' };
const codeOf = (key: string) => CODES[key] ?? (/^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : key);

function key(type: 'keydown' | 'keyup', k: string, m: Mods = {}, code = codeOf(k)) {
  el.dispatchEvent(
    new KeyboardEvent(type, {
      key: k,
      code,
      repeat: m.repeat,
      ctrlKey: m.ctrl,
      metaKey: m.meta,
      shiftKey: m.shift,
      altKey: m.alt,
      bubbles: true,
      cancelable: true
    })
  );
}
const down = (k: string, m?: Mods, code?: string) => key('keydown', k, m, code);
const up = (k: string, m?: Mods, code?: string) => key('keyup', k, m, code);

describe('keys', () => {
  it('a Mac viewing Windows sends Cmd+C as Ctrl+C, and the releases send nothing more', () => {
    attach(MAC, 'windows');
    down('Meta', { meta: true });
    down('c', { meta: true });
    expect(sent()).toEqual(['Meta↓', 'Control↓', 'Control↑', 'Control↓', 'Meta↑', 'c↓', 'c↑', 'Control↑']);
    up('c', { meta: true });
    up('Meta');
    expect(sent()).toHaveLength(8);
  });

  it('Windows viewing a Mac sends Ctrl+Shift+Z as Cmd+Shift+Z, Shift going up on its release', () => {
    attach(PC, 'macos');
    down('Control', { ctrl: true });
    down('Shift', { ctrl: true, shift: true });
    down('Z', { ctrl: true, shift: true });
    expect(sent().slice(2)).toEqual(['Meta↓', 'Control↑', 'z↓', 'z↑', 'Meta↑']);
    up('Z', { ctrl: true, shift: true });
    up('Control', { shift: true });
    expect(sent()).toHaveLength(7);
    up('Shift');
    expect(sent().slice(7)).toEqual(['Shift↑']);
  });

  it.each([
    {
      name: 'a held key repeats its key-down and is released once',
      play: () => {
        down('a');
        down('a', { repeat: true });
        down('a', { repeat: true });
        up('a');
      },
      want: ['a↓', 'a↓', 'a↓', 'a↑']
    },
    {
      name: 'AltGr releases Control before the character',
      play: () => {
        down('Control', { ctrl: true });
        down('AltGraph', { ctrl: true, alt: true });
        down('@', { ctrl: true, alt: true }, 'KeyQ');
        up('@', {}, 'KeyQ');
        up('AltGraph');
      },
      want: ['Control↓', 'Control↑', '@↓', '@↑']
    },
    {
      name: 'dead, composing and unidentified keys are never sent',
      play: () => {
        down('Dead', {}, 'BracketLeft');
        up('Dead', {}, 'BracketLeft');
        down('Process', {}, 'KeyN');
        up('Process', {}, 'KeyN');
        down('Unidentified', {}, 'F24');
        up('Unidentified', {}, 'F24');
      },
      want: []
    },
    {
      name: 'composed text goes out character by character, once',
      play: () => {
        el.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
        el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Process', code: 'KeyN', keyCode: 229, isComposing: true }));
        el.dispatchEvent(new CompositionEvent('compositionend', { data: '日本' }));
      },
      want: ['日↓', '日↑', '本↓', '本↑']
    }
  ])('$name', ({ play, want }) => {
    attach(PC, 'windows');
    play();
    expect(sent()).toEqual(want);
  });

  it('the window losing the focus lets go of the button, then the keys', () => {
    attach(PC, 'windows');
    down('Shift', { shift: true });
    el.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: 300, clientY: 150, bubbles: true, cancelable: true }));
    window.dispatchEvent(new Event('blur'));
    expect(sent()).toEqual(['Shift↓', 'move 0.5,0.5', 'Left↓', 'Left↑', 'Shift↑']);
    window.dispatchEvent(new Event('blur'));
    expect(sent()).toHaveLength(5);
  });

  it('Ctrl+Shift+C sends the host copy shortcut and asks for the copied files', () => {
    const s = session('macos');
    let asked = 0;
    input = new PictureInput(el, { session: s, placed: () => RECT, platform: PC, copyAndGet: () => (asked += 1) });
    down('Control', { ctrl: true });
    down('Shift', { ctrl: true, shift: true });
    down('C', { ctrl: true, shift: true });
    expect(sent().slice(2)).toEqual(['Meta↓', 'Control↑', 'Shift↑', 'c↓', 'c↑', 'Meta↑']);
    expect(asked).toBe(1);
  });
});

describe('wheel', () => {
  const wheel = (deltaY: number, timeStamp: number, extra: Partial<{ deltaMode: number; wheelDeltaY: number }> = {}) => {
    const e = { deltaX: 0, deltaY, deltaMode: extra.deltaMode ?? 0, wheelDeltaX: 0, wheelDeltaY: extra.wheelDeltaY ?? -deltaY * 1.2, timeStamp };
    input!.wheelEvent(e);
  };

  it.each([
    { name: 'a 250 px touchpad gesture keeps its half step', host: 'windows', platform: PC, play: () => (wheel(250, 1000), wheel(50, 1016)), want: ['wheel 0,240', 'wheel 0,120'] },
    { name: 'a small step after a pause moves one notch', host: 'windows', platform: PC, play: () => (wheel(80, 1000), wheel(30, 1300)), want: ['wheel 0,120'] },
    { name: 'a Windows legacy notch keeps its size', host: 'windows', platform: PC, play: () => wheel(100, 1000, { wheelDeltaY: -120 }), want: ['wheel 0,120'] },
    { name: 'three lines are one notch', host: 'windows', platform: PC, play: () => wheel(3, 1000, { deltaMode: 1 }), want: ['wheel 0,120'] },
    { name: 'a Mac host takes pixels as they are', host: 'macos', platform: PC, play: () => (wheel(30, 1000), wheel(30, 1010)), want: ['wheel 0,30', 'wheel 0,30'] }
  ])('$name', ({ host, platform, play, want }) => {
    attach(platform, host);
    play();
    expect(sent().slice(-want.length)).toEqual(want);
  });

  it('a notch on a Mac is 120 whatever the legacy size', () => {
    attach(MAC, 'windows');
    wheel(-4, 1000, { wheelDeltaY: 240 });
    expect(sent()).toEqual(['wheel 0,-120']);
  });
});

describe('pointer', () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
  const pointer = (type: string, clientX: number, clientY: number, button = 0) =>
    el.dispatchEvent(new PointerEvent(type, { button, clientX, clientY, bubbles: true, cancelable: true }));

  it('moves in one frame go out once, the newest; outside the picture nothing', async () => {
    attach(PC, 'windows');
    await frame();
    for (let i = 1; i <= 10; i++) pointer('pointermove', 100 + i * 40, 150);
    pointer('pointermove', 90, 150);
    await frame();
    expect(sent()).toEqual(['move 1,0.5']);
  });

  it.each([
    { button: 0, want: 'Left' },
    { button: 1, want: 'Middle' },
    { button: 2, want: 'Right' },
    { button: 3, want: null }
  ])('button $button', ({ button, want }) => {
    attach(PC, 'windows');
    pointer('pointerdown', 500, 250, button);
    pointer('pointerup', 500, 250, button);
    expect(sent()).toEqual(want ? ['move 1,1', `${want}↓`, 'move 1,1', `${want}↑`] : []);
  });

  it.each([
    { name: 'without control', rights: { control: false }, held: false },
    { name: 'while input is held', rights: {}, held: true }
  ])('$name nothing is sent', async ({ rights, held }) => {
    const s = attach(PC, 'windows', rights);
    s.inputHeld = held;
    pointer('pointermove', 300, 150);
    pointer('pointerdown', 300, 150);
    down('a');
    await frame();
    expect(sent()).toEqual([]);
  });
});
