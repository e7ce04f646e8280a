import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from 'vitest-browser-svelte';
import { setLanguage } from '../i18n';
import { ViewerSession } from '../session/viewerSession.svelte';
import type { VideoStats } from '../session/types';
import { FakeBridge } from '../testing/fakeBridge';
import { FakeDecoder, coded } from './testing/fakeDecoder';
import VideoView from './VideoView.svelte';

let bridge: FakeBridge;
const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const config = (codec: string) => ({ kind: 'videoConfig' as const, codec, description: [1, 2, 3], width: 320, height: 240 });
const sent = (cmd: string) => bridge.callsOf(cmd).map((c) => c.args);

function setUserAgent(ua: string | null): void {
  if (ua === null) delete (navigator as unknown as Record<string, unknown>).userAgent;
  else Object.defineProperty(navigator, 'userAgent', { get: () => ua, configurable: true });
}

beforeEach(async () => {
  await setLanguage('en');
  FakeDecoder.reset();
  vi.stubGlobal('VideoDecoder', FakeDecoder);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'performance', 'Date'] });
  await tick(10_000);
  bridge = new FakeBridge();
  for (const cmd of ['viewer_video_shown', 'viewer_note', 'viewer_decode_stats', 'viewer_request_keyframe', 'viewer_set_video_codecs'])
    bridge.on(cmd, () => (cmd === 'viewer_video_shown' ? 0 : null));
  (window as unknown as { __TESSALINE__: FakeBridge }).__TESSALINE__ = bridge;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  setUserAgent(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete (window as unknown as { __TESSALINE__?: FakeBridge }).__TESSALINE__;
});

async function mounted(session = new ViewerSession({ touch: false })) {
  session.active = true;
  const view = await render(VideoView, { session });
  return { session, view };
}

describe('the video view', () => {
  it('applies a stream set up before it mounted, then asks for a keyframe; unmounting detaches and closes', async () => {
    const session = new ViewerSession({ touch: false });
    session.onEvent(config('avc1.42E01F'));
    const { view } = await mounted(session);
    await tick(0);
    expect(FakeDecoder.last().config?.codec).toBe('avc1.42E01F');
    expect(sent('viewer_request_keyframe')).toHaveLength(1);
    expect(document.activeElement).toBe(view.container.querySelector('[data-testid="video-canvas"]'));
    const decoder = FakeDecoder.last();
    await view.unmount();
    expect(session.media.sink).toBeNull();
    expect(decoder.state).toBe('closed');
  });

  it('shows the notice when no decoder choice takes the codec', async () => {
    FakeDecoder.answer = () => false;
    const { session, view } = await mounted();
    session.onEvent(config('avc1.42E01F'));
    await tick(0);
    await vi.waitFor(() => expect(view.container.textContent).toContain('This system cannot decode the video stream'));
  });

  it('falls back from H.265 to H.264 and decodes the H.264 stream the host sends then', async () => {
    FakeDecoder.answer = (k) => !k.codec.startsWith('hvc1');
    const { session, view } = await mounted();
    session.onEvent(config('hvc1.1.6.L93.B0'));
    await tick(0);
    expect(sent('viewer_set_video_codecs')).toEqual([{ hevc: false }]);
    expect(sent('viewer_request_keyframe')).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith('H.265 does not decode here, asking the host for H.264');

    session.onEvent(config('avc1.42E01F'));
    await tick(0);
    session.media.sink!.push(coded(5, true));
    FakeDecoder.last().output(5000, 320, 240);
    await tick(20);
    expect(session.media.picture).toBe(true);
    const canvas = view.container.querySelector('[data-testid="video-canvas"]') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([320, 240]);
    expect(view.container.textContent).not.toContain('This system cannot decode');
  });

  it.each([
    ['Windows, decoder present', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', true, [{ hevc: true }]],
    ['macOS, decoder present', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', true, [{ hevc: true }]],
    ['Windows, no decoder', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', false, []],
    ['Linux, decoder present', 'Mozilla/5.0 (X11; Linux x86_64)', true, []]
  ])('offers H.265 once on %s', async (_name, ua, hevc, offers) => {
    setUserAgent(ua);
    FakeDecoder.answer = (k) => !k.codec.startsWith('hvc1') || hevc;
    const { session } = await mounted();
    await tick(0);
    await session.media.offerHevc();
    expect(sent('viewer_set_video_codecs')).toEqual(offers);
  });

  it('sends the decoder statistics every second once a picture exists', async () => {
    const { session } = await mounted();
    session.onEvent(config('avc1.42E01F'));
    await tick(0);
    await tick(1000);
    expect(sent('viewer_decode_stats')).toEqual([]);
    expect(session.media.videoFps).toBeNull();
    session.media.sink!.push(coded(1, true));
    FakeDecoder.last().output(1000);
    await tick(1000);
    expect(session.media.videoFps).toBe(1);
    expect(sent('viewer_decode_stats')).toEqual([{ queue: 0, fps: 1, decodeMs: 0 }]);
  });
});

describe('the one-second statistics round', () => {
  const stats = (s: Partial<VideoStats>): VideoStats => ({ queue: 1, shown: 30, skipped: 0, decodeMs: 4, elapsedMs: 1000, ...s });
  const NOT_DRAWN = 'frames decoded but not drawn in the last second';
  const STALLED = 'page stalled; stats timer late by ms';

  it.each([
    ['a quiet second', stats({}), true, [], { queue: 1, fps: 30, decodeMs: 4 }],
    ['3 skipped', stats({ skipped: 3 }), true, [{ kind: NOT_DRAWN, value: 3 }], { queue: 5, fps: 30, decodeMs: 4 }],
    ['3 skipped, long queue', stats({ skipped: 4, queue: 9 }), true, [{ kind: NOT_DRAWN, value: 4 }], { queue: 9, fps: 30, decodeMs: 4 }],
    ['3 skipped, none shown', stats({ skipped: 3, shown: 0 }), true, [{ kind: NOT_DRAWN, value: 3 }], { queue: 1, fps: 0, decodeMs: 4 }],
    ['2 skipped', stats({ skipped: 2 }), true, [], { queue: 1, fps: 30, decodeMs: 4 }],
    ['a late timer', stats({ elapsedMs: 2600.4 }), true, [{ kind: STALLED, value: 1600 }], { queue: 1, fps: 30, decodeMs: 4 }],
    ['a hidden page', stats({ skipped: 3, elapsedMs: 2600 }), false, [], { queue: 5, fps: 30, decodeMs: 4 }],
    ['huge values', stats({ queue: 70000, shown: 1e6, decodeMs: 65535.6 }), true, [], { queue: 65535, fps: 65535, decodeMs: 65535 }],
    ['odd values', stats({ queue: -3, shown: 29.6, decodeMs: Number.NaN }), true, [], { queue: 0, fps: 30, decodeMs: 0 }]
  ])('%s', async (_name, round, visible, notes, decoderStats) => {
    const session = new ViewerSession({ touch: false });
    session.media.picture = true;
    session.media.videoStatsRound(round, visible);
    await tick(0);
    expect(sent('viewer_note')).toEqual(notes);
    expect(sent('viewer_decode_stats')).toEqual([decoderStats]);
    expect(session.media.videoFps).toBe(round.shown);
  });

  it('sends nothing before the first picture', async () => {
    const session = new ViewerSession({ touch: false });
    session.media.videoStatsRound(stats({ skipped: 5, elapsedMs: 3000 }), true);
    await tick(0);
    expect(bridge.calls).toEqual([]);
    expect(session.media.videoFps).toBeNull();
  });
});
