import { describe, expect, it } from 'vitest';
import { arcLayout, buttonPlace, circleRadius, dockAt, menuItems, rttColor, type MenuContext } from './menu';
import { boxKey, boxKind, graphemes, intentKey, keyboardNeedsTap, textKeys } from './typing';
import { IDENTITY, limitView, toggleZoom, zoomView } from './view';

const base: MenuContext = { control: true, programOpen: false, responsive: false, fit: 0, captureAllowed: true, android: false };

describe('touch menu', () => {
  it.each([
    [base, ['keyboard', 'keys', 'mode', 'zoom', 'screen', 'big', 'shot', 'leave']],
    [{ ...base, control: false }, ['zoom', 'screen', 'big', 'shot', 'leave']],
    [{ ...base, fit: 1, android: true }, ['keyboard', 'keys', 'mode', 'zoom', 'screen', 'big', 'fitReset', 'leave']],
    [{ ...base, responsive: true, fit: 2 }, ['keyboard', 'keys', 'mode', 'zoom', 'apps', 'screen', 'shot', 'leave']],
    [{ ...base, responsive: true, programOpen: true, captureAllowed: false }, ['keyboard', 'keys', 'mode', 'zoom', 'program', 'screen', 'leave']]
  ])('items for %o', (ctx, ids) => {
    expect(menuItems(ctx)).toEqual(ids);
  });

  it.each([
    [null, '#71717a'],
    [0, '#22c55e'],
    [79, '#22c55e'],
    [80, '#f59e0b'],
    [199, '#f59e0b'],
    [200, '#ef4444']
  ])('round trip %s ms → %s', (rtt, colour) => {
    expect(rttColor(rtt)).toBe(colour);
  });

  it('the button keeps 10 px from the docked side and above the covered bottom', () => {
    expect(buttonPlace({ side: 'right', y: 0.2 }, 390, 700, 0)).toEqual({ x: 332, y: 140 });
    expect(buttonPlace({ side: 'left', y: 0.95 }, 390, 700, 300)).toEqual({ x: 10, y: 342 });
    expect(buttonPlace({ side: 'left', y: 0 }, 390, 700, 0).y).toBe(10);
    expect(dockAt(300, 124, 390, 700)).toEqual({ side: 'right', y: 100 / 700 });
    expect(dockAt(100, 124, 390, 700).side).toBe('left');
  });

  const inside = (items: { x: number; y: number }[], width: number, bottom: number) =>
    items.every((p) => p.x - 22 >= 8 - 1e-9 && p.x + 22 <= width - 8 + 1e-9 && p.y - 22 >= 8 - 1e-9 && p.y + 22 <= bottom + 1e-9);

  it('nine items docked right: two circles of 5 and 4 on a low view, one on a tall one, all 8 px inside', () => {
    const low = arcLayout(9, { cx: 356, cy: 88, side: 'right', width: 390, height: 320, covered: 0 });
    expect(low.circles).toEqual([5, 4]);
    expect(inside(low.items, 390, 312)).toBe(true);
    const tall = arcLayout(9, { cx: 356, cy: 164, side: 'right', width: 390, height: 700, covered: 0 });
    expect(tall.circles).toEqual([9]);
    expect(inside(tall.items, 390, 692)).toBe(true);
    // away from the docked side
    expect(tall.items.every((p) => p.x < 356)).toBe(true);
    const left = arcLayout(9, { cx: 34, cy: 164, side: 'left', width: 390, height: 700, covered: 0 });
    expect(left.items.every((p) => p.x > 34)).toBe(true);
  });

  it('circle radius: none below two items, 50 px apart otherwise', () => {
    expect(circleRadius(1)).toBe(0);
    const r = circleRadius(9);
    const step = (0.9 * Math.PI) / 8;
    expect(2 * r * Math.sin(step / 2)).toBeCloseTo(50);
  });
});

describe('view limits', () => {
  const size = { width: 400, height: 300 };
  it.each([
    [{ scale: 0.5, x: 10, y: 10 }, { scale: 1, x: 0, y: 0 }],
    [{ scale: 7, x: -5000, y: 5 }, { scale: 5, x: -1600, y: 0 }],
    [{ scale: 2, x: -100, y: -100 }, { scale: 2, x: -100, y: -100 }]
  ])('%o → %o', (v, want) => {
    expect(limitView(v, size)).toEqual(want);
  });

  it('a pinch keeps its centre in place', () => {
    const v = zoomView(IDENTITY, size, 2, 100, 100, 0, 0);
    expect(v).toEqual({ scale: 2, x: -100, y: -100 });
  });

  it('the zoom item zooms to 2.5× around the last point, and back', () => {
    const v = toggleZoom(IDENTITY, size, { x: 200, y: 150 });
    expect(v).toEqual({ scale: 2.5, x: -300, y: -225 });
    expect(toggleZoom(v, size, null)).toEqual(IDENTITY);
    expect(toggleZoom(IDENTITY, size, { x: 0, y: 0 })).toEqual({ scale: 2.5, x: 0, y: 0 });
  });
});

const key = (k: string, down: boolean) => ({ Key: { key: k, down } });

describe('typing box', () => {
  it('"hi" goes as h, i and Enter', () => {
    expect(textKeys('hi')).toEqual([key('h', true), key('h', false), key('i', true), key('i', false), key('Enter', true), key('Enter', false)]);
  });

  it('a thumbs-up with a skin tone is one key; a tab and a new line are keys', () => {
    expect(graphemes('👍🏽')).toEqual(['👍🏽']);
    expect(textKeys('👍🏽\t\n').map((e) => (e.Key as { key: string }).key)).toEqual(['👍🏽', '👍🏽', 'Tab', 'Tab', 'Enter', 'Enter', 'Enter', 'Enter']);
  });

  it.each([
    [{ key: 'Backspace', code: 'Backspace' }, true, { kind: 'key', key: 'Backspace' }],
    [{ key: 'Backspace', code: 'Backspace' }, false, { kind: 'box' }],
    [{ key: 'Tab', code: 'Tab' }, false, { kind: 'key', key: 'Tab' }],
    [{ key: 'a', code: 'KeyA' }, true, { kind: 'box' }],
    [{ key: 'c', code: 'KeyC', ctrlKey: true }, false, { kind: 'combo', mods: ['Control'], key: 'c' }],
    [{ key: 'c', code: 'KeyC', metaKey: true }, false, { kind: 'combo', mods: ['Control'], key: 'c' }],
    [{ key: 'ArrowLeft', code: 'ArrowLeft', shiftKey: true }, true, { kind: 'combo', mods: ['Shift'], key: 'ArrowLeft' }],
    [{ key: 'ArrowLeft', code: 'ArrowLeft', shiftKey: true }, false, { kind: 'box' }],
    [{ key: 'F4', code: 'F4', altKey: true }, false, { kind: 'combo', mods: ['Alt'], key: 'F4' }],
    [{ key: 'a', code: 'KeyA', isComposing: true }, true, { kind: 'box' }]
  ])('%o, empty %s → %o', (e, empty, want) => {
    expect(boxKey(e, empty, false)).toEqual(want);
  });

  it('Meta with a letter stays Meta for a Mac host', () => {
    expect(boxKey({ key: 'c', code: 'KeyC', metaKey: true }, false, true)).toEqual({ kind: 'combo', mods: ['Meta'], key: 'c' });
  });

  it.each([
    ['deleteContentBackward', 'Backspace'],
    ['deleteContentForward', 'Delete'],
    ['insertLineBreak', 'Enter'],
    ['insertText', null]
  ])('edit intent %s → %s', (intent, k) => {
    expect(intentKey(intent)).toBe(k);
  });

  it.each([
    ['secret', { secret: true, inputmode: 'text', autocapitalize: 'none' }],
    ['number', { secret: false, inputmode: 'decimal', autocapitalize: 'none' }],
    ['text', { secret: false, inputmode: 'text', autocapitalize: 'sentences' }],
    ['email', { secret: false, inputmode: 'text', autocapitalize: 'none' }]
  ])('host field %s → %o', (field, kind) => {
    expect(boxKind(field)).toEqual(kind);
  });

  it.each([
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, false],
    ['Mozilla/5.0 (Linux; Android 14)', 5, false]
  ])('%s with %i touch points needs a tap: %s', (ua, points, needs) => {
    expect(keyboardNeedsTap(ua, points)).toBe(needs);
  });
});
