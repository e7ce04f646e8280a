// The AI analysis capture of a session: a silent, low-rate video of the host's picture recorded
// in the web view and handed to the backend in 10-second chunks, which sends it for analysis
// with the host's sound once the session ends. The picture is blanked while a password field has
// the focus on the host and for a while after. Made while the session view is made.
import { untrack } from 'svelte';
import { get } from 'svelte/store';
import { locale } from '../i18n';
import * as ipc from '../ipc';
import type { ViewerSession } from '../session/viewerSession.svelte';
import { blankForSecret, captureSize, effectiveAnalysisKind, letterbox, pickRecorderType, type HoursAnswer } from '../settings/defaults';

export const BITS_PER_SECOND = 250_000;
export const CHUNK_MS = 10_000;
export const REDRAW_MS = 1000;
export const PICTURE_POLL_MS = 250;
export const LAST_CHUNK_WAIT_MS = 5000;

/**
 * Ends with the stop of the last capture of the page (whichever session view made it); a new
 * capture waits for it before it starts, so stops and starts reach the backend in order.
 */
let analysisChain: Promise<unknown> = Promise.resolve();

const pageLang = (): string => get(locale) || 'en';
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The pill's time: minutes (at least two digits, not wrapped at an hour) and seconds. */
export function pillTime(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${String(Math.floor(total / 60)).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}

export interface AnalysisCaptureOptions {
  /** The video canvas, or null (read reactively). */
  canvas: () => HTMLCanvasElement | null;
  /** The picture at its real size (the canvas may be painted smaller); the canvas stands in without it. */
  picture?: () => HTMLCanvasElement | null;
  /** The device's saved alias, as far as the view has read the recent devices. */
  alias: () => string;
}

/** One capture: its setup, its recorder, its chunks, its redraw timer. */
class Capture {
  left = false;
  recorder: MediaRecorder | null = null;
  chunks: Promise<unknown> = Promise.resolve();
  timer: ReturnType<typeof setInterval> | null = null;
  setup: Promise<void> = Promise.resolve();
}

export class AnalysisCapture {
  /** The kind of the running capture ("analiz" or "ultra"), or null: drives the badge. */
  kind = $state<'analiz' | 'ultra' | null>(null);
  /** When the running capture began (ms). */
  since = $state(0);
  /** A clock for the pill, refreshed every second while a capture runs. */
  now = $state(Date.now());
  private lastSession = 0;

  constructor(
    private readonly session: ViewerSession,
    private readonly options: AnalysisCaptureOptions
  ) {
    $effect(() => {
      const no = session.sessionNo;
      const video = options.canvas();
      if (!video || no === this.lastSession) return;
      this.lastSession = no;
      const capture = new Capture();
      capture.setup = untrack(() => this.run(capture, video));
      return () => this.end(capture);
    });
    $effect(() => {
      if (!this.kind) return;
      this.now = Date.now();
      const clock = setInterval(() => (this.now = Date.now()), 1000);
      return () => clearInterval(clock);
    });
  }

  get elapsed(): string {
    return pillTime(this.now - this.since);
  }

  private async run(capture: Capture, video: HTMLCanvasElement): Promise<void> {
    const session = this.session;
    const peer = session.partnerId;
    const peerName = this.options.alias() || session.hostName || '';
    const [hours, settings] = await Promise.all([
      ipc.teamCall<HoursAnswer>('GET', '/v1/ai/hours').catch(() => null),
      ipc.getSettings().catch(() => null)
    ]);
    const defaultKind = (settings as { viewer?: { analysis?: unknown } } | null)?.viewer?.analysis;
    const kind = effectiveAnalysisKind(defaultKind, hours);
    if (capture.left || !kind || !hours) return;

    if (typeof MediaRecorder === 'undefined') return;
    const type = pickRecorderType((t) => MediaRecorder.isTypeSupported(t));
    if (!type || typeof document.createElement('canvas').captureStream !== 'function') return;

    while (!(session.media.picture && video.width > 0)) {
      if (capture.left) return;
      await sleep(PICTURE_POLL_MS);
    }
    if (capture.left) return;
    await analysisChain;
    if (capture.left) return;

    const source = () => this.options.picture?.() ?? video;
    const first = source();
    const size = captureSize(first.width, first.height);
    const out = document.createElement('canvas');
    out.width = size.width;
    out.height = size.height;
    const ctx = out.getContext('2d', { alpha: false });
    if (!ctx) return;

    const cancel = async () => {
      const stop = ipc.analysisStop('', false).catch(() => {});
      analysisChain = Promise.all([analysisChain, stop]);
      await stop;
    };
    try {
      await ipc.analysisStart(kind, peer, peerName, pageLang());
    } catch {
      await cancel();
      return;
    }
    if (capture.left) {
      await cancel();
      return;
    }

    let track: CanvasCaptureMediaStreamTrack;
    try {
      const stream = out.captureStream(0);
      track = stream.getVideoTracks()[0] as CanvasCaptureMediaStreamTrack;
      const recorder = new MediaRecorder(stream, { mimeType: type, videoBitsPerSecond: BITS_PER_SECOND });
      recorder.ondataavailable = (e: BlobEvent) => {
        if (!e.data || e.data.size === 0) return;
        const blob = e.data;
        capture.chunks = capture.chunks.then(async () => {
          try {
            await ipc.analysisChunk(new Uint8Array(await blob.arrayBuffer()));
          } catch {
            // the backend counts only what it wrote
          }
        });
      };
      recorder.start(CHUNK_MS);
      capture.recorder = recorder;
    } catch {
      await cancel();
      return;
    }

    this.kind = kind;
    this.since = Date.now();
    let lastSecret: number | null = null;
    const draw = () => {
      const now = Date.now();
      const secret = session.layout.textField === 'secret';
      if (secret) lastSecret = now;
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, out.width, out.height);
      const picture = source();
      if (!blankForSecret(secret, lastSecret === null ? null : now - lastSecret) && picture.width > 0) {
        const r = letterbox(picture.width, picture.height, out.width, out.height);
        ctx.drawImage(picture, r.x, r.y, r.width, r.height);
      }
      track.requestFrame();
    };
    draw();
    capture.timer = setInterval(draw, REDRAW_MS);
  }

  private end(capture: Capture): void {
    capture.left = true;
    if (capture.timer !== null) clearInterval(capture.timer);
    capture.timer = null;
    this.kind = null;
    const recorder = capture.recorder;
    if (!recorder) {
      const setup = capture.setup;
      analysisChain = analysisChain.then(() => setup).catch(() => {});
      return;
    }
    const lang = pageLang();
    const ended = new Promise<void>((resolve) => {
      if (recorder.state === 'inactive') return resolve();
      recorder.addEventListener('stop', () => resolve(), { once: true });
      setTimeout(() => {
        recorder.ondataavailable = null;
        resolve();
      }, LAST_CHUNK_WAIT_MS);
    });
    try {
      recorder.stop();
    } catch {
      // it ends as it can
    }
    analysisChain = ended
      .then(() => capture.chunks)
      .then(() => ipc.analysisStop(lang, true))
      .catch(() => {});
  }
}
