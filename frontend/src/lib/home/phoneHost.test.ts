import { describe, expect, it } from 'vitest';
import { broadcastOf, canControlOf, elapsedText, phoneGrant, phoneKindOf } from './phoneHost';

describe('phone host', () => {
  it.each([
    [{ platform: '', canShare: false, canControl: false }, null],
    [{ platform: 'android', canShare: false, canControl: true }, null],
    [{ platform: 'android', canShare: true, canControl: false }, 'android'],
    [{ platform: 'ios', canShare: true }, 'ios'],
    [{ platform: 'windows', canShare: true }, null],
    [null, null],
    ['android', null]
  ])('status %j → phone kind %s', (status, kind) => expect(phoneKindOf(status)).toBe(kind));

  it('control is possible only when the status says so', () => {
    expect(canControlOf({ canControl: true })).toBe(true);
    expect(canControlOf({ canControl: 'true' })).toBe(false);
    expect(canControlOf(null)).toBe(false);
  });

  it.each([
    ['android', true, true, true],
    ['android', false, true, false],
    ['android', true, false, false],
    ['ios', true, true, false]
  ] as const)('%s, can control %s, switch %s → control %s', (kind, can, on, control) =>
    expect(phoneGrant(kind, can, on)).toEqual({ control, download: false, upload: false, sound: true, microphone: true, admin: false })
  );

  it('a broadcast answer gives the viewer, the start in ms and whether it is still waiting', () => {
    expect(broadcastOf({ viewer: 'Ann', watchingSince: 1700000000, micHeard: true })).toEqual({
      session: { viewer: 'Ann', since: 1700000000000, waiting: false },
      micHeard: true
    });
    expect(broadcastOf({ viewer: 'Ann', watchingSince: null, micHeard: false })?.session).toEqual({ viewer: 'Ann', since: null, waiting: true });
    expect(broadcastOf(null)).toBeNull();
  });

  it.each([
    [0, '0:00'],
    [65_000, '1:05'],
    [3_600_000 + 61_000, '1:01:01'],
    [-5000, '0:00']
  ])('elapsed %d ms → %s', (ms, text) => expect(elapsedText(1000, 1000 + ms)).toBe(text));
});
