import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../testing/fakeBridge';
import { FakeDecoder, coded } from './testing/fakeDecoder';
import { VideoCanvas } from './VideoCanvas';

const KEY = 'tessaline.decoderAcceleration.v1';

let bridge: FakeBridge;
let events: string[];
let sinks: VideoCanvas[];

function makeCanvas(touch = false): VideoCanvas {
  const c = new VideoCanvas(
    document.createElement('canvas'),
    () => events.push('keyframe'),
    () => events.push('first'),
    (codec) => events.push(`unsupported ${codec}`),
    () => events.push('painted'),
    touch
  );
  sinks.push(c);
  return c;
}

const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const asks = () => events.filter((e) => e === 'keyframe').length;

beforeEach(async () => {
  FakeDecoder.reset();
  vi.stubGlobal('VideoDecoder', FakeDecoder);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'Date'] });
  await tick(10_000);
  bridge = new FakeBridge();
  bridge.on('viewer_video_shown', () => 0).on('viewer_note', () => null);
  (window as unknown as { __TESSALINE__: FakeBridge }).__TESSALINE__ = bridge;
  localStorage.removeItem(KEY);
  events = [];
  sinks = [];
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  for (const s of sinks) s.close();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete (window as unknown as { __TESSALINE__?: FakeBridge }).__TESSALINE__;
  localStorage.removeItem(KEY);
});

/** A canvas whose decoder is configured and has decoded (and painted) a first keyframe. */
async function running(touch = false): Promise<{ c: VideoCanvas; d: FakeDecoder }> {
  const c = makeCanvas(touch);
  await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
  const d = FakeDecoder.last();
  c.push(coded(1, true));
  d.output(1000);
  await tick(20);
  return { c, d };
}

describe('decoder choice', () => {
  it('falls from prefer-hardware to no-preference to prefer-software and remembers the one that worked', async () => {
    const c = makeCanvas();
    await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
    expect(FakeDecoder.last().acceleration).toBe('prefer-hardware');
    expect(FakeDecoder.last().config).toMatchObject({ codec: 'avc1.42E01F', codedWidth: 320, codedHeight: 240, optimizeForLatency: true });
    c.push(coded(1, true));
    FakeDecoder.last().fail();
    expect(FakeDecoder.last().acceleration).toBe('no-preference');
    c.push(coded(2, true));
    FakeDecoder.last().fail();
    expect(FakeDecoder.last().acceleration).toBe('prefer-software');
    expect(console.warn).toHaveBeenCalledWith('decoder produced no frame, trying', 'prefer-software');
    expect(asks()).toBe(2);
    c.push(coded(3, true));
    FakeDecoder.last().output(3000);
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ avc1: 'prefer-software' });

    await c.configure('avc1.640028', new Uint8Array([1]), 1920, 1080);
    expect(FakeDecoder.last().acceleration).toBe('prefer-software');
    expect(c.candidates.map((k) => k.hardwareAcceleration)).toEqual(['prefer-software', 'prefer-hardware', 'no-preference']);
  });

  it.each([
    ['an unknown value', JSON.stringify({ avc1: 'turbo' })],
    ['unreadable JSON', '{avc1:'],
    ['a list', '["prefer-software"]']
  ])('ignores %s in the stored choices', async (_name, stored) => {
    localStorage.setItem(KEY, stored);
    const c = makeCanvas();
    await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
    expect(FakeDecoder.last().acceleration).toBe('prefer-hardware');
  });

  it('moves on when a decoder yields nothing for more than 1500 ms of input, then stays on the last', async () => {
    const c = makeCanvas();
    FakeDecoder.answer = (k) => k.hardwareAcceleration !== 'no-preference';
    await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
    c.push(coded(1, true));
    await tick(1500);
    c.push(coded(2, false));
    expect(FakeDecoder.made.length).toBe(1);
    await tick(1);
    c.push(coded(3, false));
    expect(FakeDecoder.made.length).toBe(2);
    expect(FakeDecoder.last().acceleration).toBe('prefer-software');
    expect(FakeDecoder.last().chunks).toEqual([]);

    c.push(coded(4, true));
    await tick(2000);
    c.push(coded(5, false));
    expect(FakeDecoder.made.length).toBe(2);
    expect(FakeDecoder.last().chunks.map((k) => k.timestamp)).toEqual([4000, 5000]);
  });

  it('lets a newer configure win over one still waiting for its support answers', async () => {
    FakeDecoder.answer = (k) => (k.codec === 'avc1.4D401F' ? new Promise((r) => setTimeout(() => r(true), 100)) : true);
    const c = makeCanvas();
    const older = c.configure('avc1.4D401F', new Uint8Array([1]), 640, 480);
    await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
    await tick(200);
    await older;
    expect(FakeDecoder.made.map((d) => d.config?.codec)).toEqual(['avc1.42E01F']);
    expect(c.config?.codec).toBe('avc1.42E01F');
  });

  it('reports a codec that no choice decodes', async () => {
    FakeDecoder.answer = () => false;
    const c = makeCanvas();
    await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
    expect(events).toEqual(['unsupported avc1.42E01F']);
    expect(FakeDecoder.made).toEqual([]);
  });

  it('gives H.265 up when its last choice fails before a picture, but restarts H.264 on a later failure', async () => {
    FakeDecoder.answer = (k) => k.hardwareAcceleration === 'prefer-software';
    const h = makeCanvas();
    await h.configure('hvc1.1.6.L93.B0', new Uint8Array([1]), 320, 240);
    h.push(coded(1, true));
    FakeDecoder.last().fail();
    expect(events).toEqual(['unsupported hvc1.1.6.L93.B0']);

    events = [];
    const { c, d } = await running();
    d.fail();
    expect(c.waitingForKey).toBe(true);
    expect(asks()).toBe(1);
    await tick(1);
    expect(FakeDecoder.last()).not.toBe(d);
    expect(FakeDecoder.last().acceleration).toBe('prefer-software');
    c.push(coded(2, false));
    expect(FakeDecoder.last().chunks).toEqual([]);
  });
});

describe('hold', () => {
  async function holding(answer: unknown): Promise<{ c: VideoCanvas; d: FakeDecoder }> {
    bridge.on('viewer_video_shown', () => answer);
    const r = await running();
    expect(bridge.callsOf('viewer_video_shown')).toHaveLength(1);
    return r;
  }

  it('decodes frames 300 ms after they arrive', async () => {
    const { c, d } = await holding(300);
    expect(c.holdMs).toBe(300);
    c.push(coded(2, false));
    await tick(299);
    expect(d.chunks).toHaveLength(1);
    await tick(1);
    expect(d.chunks.map((k) => k.timestamp)).toEqual([1000, 2000]);
  });

  it('releases the whole queue at once when more than 90 frames wait', async () => {
    const { c, d } = await holding(300);
    for (let i = 0; i < 90; i++) c.push(coded(10 + i, true));
    expect(d.chunks).toHaveLength(1);
    c.push(coded(100, true));
    expect(d.chunks).toHaveLength(92);
    expect(c.held).toEqual([]);
  });

  it.each([
    ['abc', 0],
    [-5, 0],
    [1000, 300],
    [120, 120],
    [null, 0]
  ])('takes the answer %j as a hold of %i ms', async (answer, hold) => {
    bridge.on('viewer_video_shown', () => 200);
    const { c } = await running();
    expect(c.holdMs).toBe(200);
    bridge.on('viewer_video_shown', () => answer);
    await tick(500);
    c.push(coded(600, true));
    FakeDecoder.last().output(600_000);
    await tick(20);
    c.releaseHeld();
    expect(c.holdMs).toBe(hold);
  });

  it('keeps the hold when the report fails', async () => {
    bridge.on('viewer_video_shown', () => 200);
    const { c, d } = await running();
    bridge.on('viewer_video_shown', () => Promise.reject('ended'));
    await tick(600);
    d.output(700_000);
    await tick(20);
    expect(bridge.callsOf('viewer_video_shown')).toHaveLength(2);
    expect(c.holdMs).toBe(200);
  });

  it('never has two shown reports in flight, nor sends two within 500 ms', async () => {
    let answer: (v: number) => void = () => {};
    bridge.on('viewer_video_shown', () => new Promise((r) => (answer = r)));
    const { d } = await running();
    expect(bridge.callsOf('viewer_video_shown').map((k) => k.args)).toEqual([{ stamp: 1 }]);
    for (let i = 2; i <= 40; i++) {
      d.output(i * 100_000);
      await tick(50);
    }
    expect(bridge.callsOf('viewer_video_shown')).toHaveLength(1);
    answer(0);
    await tick(20);
    d.output(5_000_000);
    await tick(20);
    expect(bridge.callsOf('viewer_video_shown')).toHaveLength(2);
    answer(0);
    await tick(20);
    d.output(6_000_000);
    await tick(20);
    expect(bridge.callsOf('viewer_video_shown')).toHaveLength(2);
    await tick(500);
    d.output(7_000_000);
    await tick(20);
    expect(bridge.callsOf('viewer_video_shown').map((k) => k.args.stamp)).toEqual([1, 5000, 7000]);
  });
});

describe('keyframes and the decoder queue', () => {
  it('drops delta frames before the first keyframe, asking for one at most once a second', async () => {
    const c = makeCanvas();
    await c.configure('avc1.42E01F', new Uint8Array([1]), 320, 240);
    const d = FakeDecoder.last();
    c.push(coded(1, false));
    await tick(999);
    c.push(coded(2, false));
    expect(asks()).toBe(1);
    await tick(1);
    c.push(coded(3, false));
    expect(asks()).toBe(2);
    expect(d.chunks).toEqual([]);
    c.push(coded(4, true));
    c.push(coded(5, false));
    expect(d.chunks).toEqual([
      { type: 'key', timestamp: 4000 },
      { type: 'delta', timestamp: 5000 }
    ]);
  });

  it('drops delta frames up to a keyframe when more than 6 chunks wait in the decoder', async () => {
    const { c, d } = await running();
    for (let i = 2; i <= 7; i++) c.push(coded(i, false));
    expect(d.decodeQueueSize).toBe(6);
    c.push(coded(8, false));
    expect(d.decodeQueueSize).toBe(7);
    events = [];
    c.push(coded(9, false));
    expect(d.chunks).toHaveLength(8);
    expect(events).toEqual(['keyframe']);
    await vi.waitFor(() =>
      expect(bridge.callsOf('viewer_note').map((k) => k.args)).toEqual([{ kind: 'decoder behind, frames dropped up to a keyframe; queue', value: 7 }])
    );
    c.push(coded(10, false));
    expect(d.chunks).toHaveLength(8);
    c.push(coded(11, true));
    expect(d.chunks.at(-1)).toEqual({ type: 'key', timestamp: 11000 });
    expect(asks()).toBe(1);
  });
});

describe('painting', () => {
  it('paints only the newest of two pictures decoded within one animation frame', async () => {
    const { c, d } = await running();
    expect(events).toEqual(['first', 'painted']);
    c.takeStats();
    const painted = vi.spyOn(c.ctx, 'drawImage');
    d.output(2000, 4, 4, [255, 0, 0]);
    d.output(3000, 6, 2, [0, 255, 0]);
    await tick(20);
    expect(painted).toHaveBeenCalledTimes(1);
    expect([c.canvas.width, c.canvas.height]).toEqual([6, 2]);
    expect([...c.ctx.getImageData(3, 1, 1, 1).data]).toEqual([0, 255, 0, 255]);
    expect(events.filter((e) => e === 'first')).toHaveLength(1);
    const stats = c.takeStats();
    expect([stats.shown > 0, stats.skipped]).toEqual([true, 1]);
  });

  it.each([
    [false, 7680, 4320, 7680, 4320],
    [true, 7680, 4320, 5333, 3000],
    [true, 3840, 2160, 3840, 2160]
  ])('touch layout %s: a %ix%i picture is painted at %ix%i', async (touch, w, h, pw, ph) => {
    const { c, d } = await running(touch);
    d.output(2000, w, h);
    await tick(20);
    expect([c.canvas.width, c.canvas.height]).toEqual([pw, ph]);
  });
});

describe('painting at the size shown', () => {
  it.each([
    // box (CSS px), device pixel ratio, fit, picture → canvas
    ['a picture shown smaller: the shown size', 640, 480, 1, 'contain', 1920, 1080, 640, 360],
    ['the same on a 2x screen', 640, 480, 2, 'contain', 1920, 1080, 1280, 720],
    ['a picture shown larger: its own size (the sharp scaler enlarges it)', 640, 480, 1, 'contain', 320, 240, 320, 240],
    ['one to one: its own size', 640, 480, 1, 'none', 1920, 1080, 1920, 1080]
  ] as const)('%s', async (_, bw, bh, ratio, fit, w, h, pw, ph) => {
    const { c, d } = await running();
    c.setBox(bw, bh, ratio, fit);
    d.output(2000, w, h);
    await tick(20);
    expect([c.canvas.width, c.canvas.height]).toEqual([pw, ph]);
    expect([c.pictureWidth, c.pictureHeight]).toEqual([w, h]);
  });

  it('the touch layout paints the picture itself, whatever its box (it zooms the canvas)', async () => {
    const { c, d } = await running(true);
    c.setBox(640, 480, 1, 'contain');
    d.output(2000, 1920, 1080);
    await tick(20);
    expect([c.canvas.width, c.canvas.height]).toEqual([1920, 1080]);
  });

  it('paints the last picture again when its box changes, without a new one, and keeps a full-size still', async () => {
    const { c, d } = await running();
    c.setBox(640, 480, 1, 'contain');
    d.output(2000, 1920, 1080, [255, 0, 0]);
    await tick(20);
    const stats = c.takeStats();
    expect(stats.shown).toBeGreaterThan(0);
    c.setBox(960, 600, 1, 'contain');
    await tick(20);
    expect([c.canvas.width, c.canvas.height]).toEqual([960, 540]);
    expect([...c.ctx.getImageData(480, 270, 1, 1).data]).toEqual([255, 0, 0, 255]);
    // a repaint is no new picture
    expect(c.takeStats().shown).toBe(0);
    const still = c.still()!;
    expect([still.width, still.height]).toEqual([1920, 1080]);
    expect([...still.getContext('2d')!.getImageData(1900, 1000, 1, 1).data]).toEqual([255, 0, 0, 255]);
    // an unchanged box paints nothing
    const painted = vi.spyOn(c.ctx, 'drawImage');
    c.setBox(960, 600, 1, 'contain');
    await tick(20);
    expect(painted).not.toHaveBeenCalled();
  });

  it('closes every picture: a replaced one at once, the painted one when the next is painted, the last on close', async () => {
    const { c, d } = await running();
    const frames: VideoFrame[] = [];
    const output = d.init.output;
    d.init.output = (f) => {
      frames.push(f);
      output(f);
    };
    d.output(2000);
    d.output(3000);
    expect(frames[0].format).toBeNull();
    await tick(20);
    expect(frames[1].format).not.toBeNull();
    d.output(4000);
    await tick(20);
    expect(frames[1].format).toBeNull();
    expect(frames[2].format).not.toBeNull();
    c.close();
    expect(frames[2].format).toBeNull();
  });
});

describe('statistics', () => {
  it('counts shown and skipped frames and the decode time per timed frame', async () => {
    const { c, d } = await running();
    c.takeStats();
    c.push(coded(2, false));
    c.push(coded(3, false));
    c.push(coded(4, false));
    await tick(10);
    d.output(2000);
    await tick(20);
    d.output(3000);
    d.output(4000);
    d.output(99_000);
    await tick(970);
    // 10, 30 and 30 ms for the three timed frames; the untimed one does not count
    const stats = c.takeStats();
    expect(stats).toEqual({ queue: 0, shown: 2, skipped: 2, decodeMs: 23, elapsedMs: 1000 });
    expect(c.takeStats()).toMatchObject({ shown: 0, skipped: 0, decodeMs: 0 });
  });
});

describe('close', () => {
  it('drops held frames and the decoder, and ends a configure still running', async () => {
    bridge.on('viewer_video_shown', () => 300);
    const { c, d } = await running();
    c.push(coded(2, false));
    FakeDecoder.answer = () => new Promise((r) => setTimeout(() => r(true), 50));
    const later = c.configure('avc1.640028', new Uint8Array([1]), 1920, 1080);
    c.close();
    await tick(400);
    await later;
    expect(d.state).toBe('closed');
    expect(d.chunks).toHaveLength(1);
    expect(FakeDecoder.made).toEqual([d]);
    expect(c.decoder).toBeNull();
  });
});
