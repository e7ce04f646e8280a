import { describe, expect, it } from 'vitest';
import { isPortrait, onChange, phoneScreenFlags, phoneScreenMode, screenSizeReporter, type Size } from './viewport';

describe('phoneScreenMode', () => {
  it.each([
    [true, false, 'responsive'],
    [true, undefined, 'responsive'],
    [false, true, 'dynamic'],
    [null, undefined, 'dynamic'],
    [false, false, 'none'],
    [undefined, false, 'none']
  ] as const)('responsive %s, phoneScale %s → %s', (responsive, phoneScale, mode) => {
    expect(phoneScreenMode(responsive, phoneScale)).toBe(mode);
  });

  it('flags round-trip through the mode', () => {
    for (const mode of ['responsive', 'dynamic', 'none'] as const) {
      const f = phoneScreenFlags(mode);
      expect(phoneScreenMode(f.responsive, f.phoneScale)).toBe(mode);
    }
  });
});

describe('screenSizeReporter', () => {
  /** A reporter on a hand-driven clock; `now` runs the sends due by then. */
  function rig(start: Size) {
    let size = start;
    let last: Size | null = null;
    const sent: Size[] = [];
    let timers: Array<{ at: number; fn: () => void; id: number }> = [];
    let clock = 0;
    let ids = 0;
    const report = screenSizeReporter({
      read: () => size,
      send: (s) => {
        sent.push(s);
        last = s;
      },
      last: () => last,
      later: (fn, ms) => {
        timers.push({ at: clock + ms, fn, id: ++ids });
        return ids;
      },
      cancel: (id) => (timers = timers.filter((t) => t.id !== id))
    });
    return {
      sent,
      resize(s: Size) {
        size = s;
        report();
      },
      set(s: Size) {
        size = s;
      },
      advance(ms: number) {
        clock += ms;
        const due = timers.filter((t) => t.at <= clock).sort((a, b) => a.at - b.at);
        timers = timers.filter((t) => t.at > clock);
        for (const t of due) t.fn();
      }
    };
  }

  it('sends after 150 ms, and only sizes that changed', () => {
    const r = rig([800, 600]);
    r.resize([800, 600]);
    r.advance(149);
    expect(r.sent).toEqual([]);
    r.advance(1);
    expect(r.sent).toEqual([[800, 600]]);
    r.advance(1000);
    expect(r.sent).toEqual([[800, 600]]);
  });

  it('a flip to portrait sends at once, then again only if the size moved on', () => {
    const r = rig([800, 600]);
    r.resize([800, 600]);
    r.advance(1000);
    r.resize([600, 800]);
    expect(r.sent).toEqual([[800, 600], [600, 800]]);
    r.advance(150);
    expect(r.sent).toHaveLength(2);
    r.set([600, 820]);
    r.advance(250);
    expect(r.sent).toEqual([[800, 600], [600, 800], [600, 820]]);
    r.advance(400);
    expect(r.sent).toHaveLength(3);
  });

  it('a new resize cancels the pending sends; zero sizes are never sent', () => {
    const r = rig([0, 600]);
    r.resize([0, 600]);
    r.advance(100);
    r.resize([1024, 768]);
    r.advance(149);
    expect(r.sent).toEqual([]);
    r.advance(1);
    expect(r.sent).toEqual([[1024, 768]]);
  });
});

describe('isPortrait and onChange', () => {
  it.each([
    [{ type: 'portrait-primary' }, 800, 600, true],
    [{ type: 'landscape-primary' }, 600, 800, false],
    [{}, 600, 800, true],
    [null, 800, 600, false]
  ])('%o %d×%d → %s', (o, w, h, portrait) => expect(isPortrait(o, w, h)).toBe(portrait));

  it('onChange passes a value on only when it differs from the last', () => {
    const seen: unknown[] = [];
    const f = onChange((v) => seen.push(v));
    for (const v of [1, 1, 2, 2, 1]) f(v);
    expect(seen).toEqual([1, 2, 1]);
  });
});
