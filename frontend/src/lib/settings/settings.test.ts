import { describe, expect, it, vi } from 'vitest';
import { blankForSecret, captureSize, effectiveAnalysisKind, frameRateChange, letterbox, pickRecorderType, skipMinutes } from './defaults';
import { armTwice, elapsedClock, errorCode, hostEnabled, optimisticToggle, passwordRule, singleFlight } from './helpers';
import { chooseSection, navGroups } from './nav';

describe('elapsedClock', () => {
  it.each([
    [0, 59, '00:59'],
    [0, 3600, '1:00:00'],
    [10, 3735.9, '1:02:05'],
    [100, 99, '00:00'],
    [0, -1, '00:00']
  ])('%s → %s is %s', (from, to, text) => expect(elapsedClock(from, to)).toBe(text));
});

describe('singleFlight', () => {
  it('drops calls while a task runs, and reports busy around each task', async () => {
    const busy: boolean[] = [];
    const run = singleFlight((b) => busy.push(b));
    let release!: (v: string) => void;
    const first = run(() => new Promise<string>((r) => (release = r)));
    const task = vi.fn(async () => 'second');
    expect(await run(task)).toBeUndefined();
    expect(task).not.toHaveBeenCalled();
    release('first');
    expect(await first).toBe('first');
    expect(busy).toEqual([true, false]);
    expect(await run(task)).toBe('second');
  });

  it('turns busy off after a failure, and runs again', async () => {
    const busy: boolean[] = [];
    const run = singleFlight((b) => busy.push(b));
    await expect(run(() => Promise.reject(new Error('boom')))).rejects.toThrow('boom');
    expect(busy).toEqual([true, false]);
    expect(await run(async () => 1)).toBe(1);
  });
});

describe('optimisticToggle', () => {
  it('shows the new value at once and keeps it on success', async () => {
    const shown: boolean[] = [];
    const command = vi.fn(async () => null);
    await optimisticToggle(false, (v) => shown.push(v), command);
    expect(command).toHaveBeenCalledWith(true);
    expect(shown).toEqual([true]);
  });

  it('rolls back and passes the error on a failure', async () => {
    const shown: boolean[] = [];
    const onError = vi.fn();
    await optimisticToggle(true, (v) => shown.push(v), () => Promise.reject('locked_in_session'), onError);
    expect(shown).toEqual([false, true]);
    expect(onError).toHaveBeenCalledWith('locked_in_session');
  });
});

it('armTwice fires only on a second press of the same key', () => {
  expect(armTwice(null, 'a')).toEqual({ armed: 'a', fire: false });
  expect(armTwice('a', 'b')).toEqual({ armed: 'b', fire: false });
  expect(armTwice('a', 'a')).toEqual({ armed: null, fire: true });
});

describe('passwordRule', () => {
  it.each([
    ['abc', 'abc', 'password_too_short'],
    ['abcd', 'abce', 'password_mismatch'],
    ['abcd', 'abcd', null],
    // Counted as the host counts them: one emoji is one character, not two UTF-16 units.
    ['😀😀', '😀😀', 'password_too_short'],
    ['😀😀😀😀', '😀😀😀😀', null],
    ['é👍🏽', 'é👍🏽', 'password_too_short']
  ])('%j / %j → %s', (password, repeat, rule) => expect(passwordRule(password, repeat)).toBe(rule));
});

it.each([
  ['locked_in_session', 'locked_in_session'],
  ['x'.repeat(40), 'unknown'],
  [new Error('boom'), 'unknown'],
  ['', 'unknown']
])('errorCode(%j) = %s', (e, code) => expect(errorCode(e)).toBe(code));

it.each([
  [null, true, true],
  [{ kind: 'connecting' as const }, false, false],
  [{ kind: 'online' as const }, false, true],
  [{ kind: 'inSession' as const }, false, true],
  [{ kind: 'disabled' as const }, true, false]
])('hostEnabled(%j, previous %s) = %s', (status, previous, on) => expect(hostEnabled(status, previous)).toBe(on));

describe('section choice', () => {
  const items = (team: boolean, touch = false) => navGroups(team, touch).flatMap((g) => g.items);

  it.each([
    ['a team tab stays while the lookup runs', 'members', false, false, false, 'members'],
    ['a team tab falls back once there is no team', 'members', false, true, false, 'general'],
    ['a team tab stays with a team', 'members', true, true, false, 'members'],
    ['none becomes the first item outside a narrow phone', null, false, true, false, 'general'],
    ['none stays none on a narrow phone (the list)', null, false, true, true, null]
  ] as const)('%s', (_, section, team, checked, narrow, want) => {
    expect(chooseSection(section, items(team, narrow), checked, narrow)).toBe(want);
  });

  it('phones have neither general nor incoming', () => {
    expect(items(false, true).map((i) => i.id)).toEqual(['connection', 'appearance', 'sound', 'account', 'about']);
  });
});

describe('viewer defaults', () => {
  it('"auto" frame rate keeps 30 as the number', () => {
    expect(frameRateChange('auto')).toEqual({ autoFps: true, fps: 30 });
    expect(frameRateChange('60')).toEqual({ autoFps: false, fps: 60 });
  });

  it.each([
    ['5', 5],
    ['0', 0],
    ['-3', 0],
    ['x', 0],
    ['9000', 600]
  ])('skip minutes %j → %s', (value, n) => expect(skipMinutes(value)).toBe(n));
});

describe('AI capture helpers', () => {
  it.each([
    [2560, 1440, 1280, 720],
    [1000, 501, 1000, 502],
    [3, 3, 4, 4],
    [0, 600, 1280, 720],
    [null, null, 1280, 720]
  ])('captureSize(%s, %s) = %s × %s', (w, h, cw, ch) => expect(captureSize(w, h)).toEqual({ width: cw, height: ch }));

  it.each([
    [false, 3999, true],
    [false, 4000, false],
    [true, null, true],
    [false, null, false]
  ])('blankForSecret(%s, %s) = %s', (focused, ms, blank) => expect(blankForSecret(focused, ms)).toBe(blank));

  it.each([
    ['no answer', 'ultra', null, null],
    ['the default', 'analiz', {}, 'analiz'],
    ['a missing default', undefined, {}, null],
    ["the team's kind wins", 'off', { team: { kind: 'ultra' } }, 'ultra'],
    ["the team's off wins", 'ultra', { team: { kind: 'off' } }, null]
  ])('effectiveAnalysisKind: %s', (_, kind, answer, want) => expect(effectiveAnalysisKind(kind, answer)).toBe(want));

  it('pickRecorderType takes the first supported type', () => {
    expect(pickRecorderType((t) => t.startsWith('video/mp4'))).toBe('video/mp4;codecs=avc1');
    expect(pickRecorderType(() => false)).toBeNull();
  });

  it('letterbox fits and centres without rounding', () => {
    expect(letterbox(1600, 900, 800, 800)).toEqual({ x: 0, y: 175, width: 800, height: 450 });
    expect(letterbox(300, 400, 1000, 100)).toEqual({ x: 462.5, y: 0, width: 75, height: 100 });
    expect(letterbox(0, 0, 640, 480)).toEqual({ x: 0, y: 0, width: 640, height: 480 });
  });
});
