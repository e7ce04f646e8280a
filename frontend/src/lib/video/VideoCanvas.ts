// Between a coded frame and painted pixels: a WebCodecs decoder chosen among the acceleration
// choices the web view supports (falling to the next when one yields nothing), frames dropped up
// to a keyframe when the decoder falls behind, frames held back while the backend asks for a
// delay that keeps sound and picture together, and one paint per animation frame of only the
// newest decoded picture. A picture shown smaller than its real size is painted at the size it
// is shown (in device pixels): in a web view that renders in software, painting the whole
// picture and letting the page scale it costs about twice as much per frame.
import { isMobile } from '../device';
import { videoShown, viewerNote } from '../ipc';
import type { VideoFrame as CodedFrame, VideoSink, VideoStats } from '../session/types';
import { accelerationOrder, isHevcCodec, rememberAcceleration, type Acceleration } from './decoderPreference';
import { placePicture, type Fit } from './placement';

/** A decoder that has produced nothing after this much input is given up. */
const SILENT_DECODER_MS = 1500;
/** Chunks waiting in the decoder above which delta frames are dropped up to a keyframe. */
const DECODER_BACKLOG = 6;
/** Held frames above which the whole queue is released at once. */
const HELD_LIMIT = 90;
const MAX_HOLD_MS = 300;
const KEYFRAME_ASK_SPACING_MS = 1000;
const SHOWN_REPORT_SPACING_MS = 500;
/** Touch devices paint at most this many pixels per frame. */
const TOUCH_PIXEL_CAP = 16_000_000;
/** Decode start times kept for frames whose output never came. */
const DECODE_STARTS_KEPT = 120;

const now = () => performance.now();

export class VideoCanvas implements VideoSink {
  readonly ctx: CanvasRenderingContext2D;
  decoder: VideoDecoder | null = null;
  config: VideoDecoderConfig | null = null;
  candidates: VideoDecoderConfig[] = [];
  candidate = 0;
  waitingForKey = true;
  decoded = false;
  firstInputAt = 0;
  askedKeyAt = 0;
  configureSeq = 0;
  decodeStarted = new Map<number, number>();
  pending: VideoFrame | null = null;
  /** The picture painted last, kept for a repaint at another size and for full-size stills. */
  shown: VideoFrame | null = null;
  /** The box the canvas is shown in (CSS pixels); null paints every picture at its own size. */
  box: { width: number; height: number; ratio: number; fit: Fit } | null = null;
  /** The real size of the picture painted last. */
  pictureWidth = 0;
  pictureHeight = 0;
  drawScheduled = false;
  firstToTell = false;
  holdMs = 0;
  held: { frame: CodedFrame; at: number }[] = [];
  holdTimer: ReturnType<typeof setTimeout> | null = null;
  shownReportedAt = 0;
  reporting = false;
  shownFrames = 0;
  skippedFrames = 0;
  decodeMsTotal = 0;
  timedFrames = 0;
  statsAt = now();

  /** Whether the web view can decode video at all. */
  static get supported(): boolean {
    return typeof globalThis.VideoDecoder === 'function';
  }

  constructor(
    readonly canvas: HTMLCanvasElement,
    readonly onNeedKeyframe: () => void,
    readonly onFirstFrame: () => void,
    readonly onUnsupported: (codec: string) => void,
    /** After every paint, with the painted frame's stamp in ms. */
    readonly onPainted: (stampMs: number) => void = () => {},
    /** Whether the page runs in the touch layout (paints are capped in size there). */
    readonly touch: boolean = isMobile
  ) {
    const ctx = canvas.getContext('2d', { alpha: false });
    if (!ctx) throw new Error('2d context');
    this.ctx = ctx;
  }

  async configure(codec: string, description: Uint8Array | null, codedWidth: number, codedHeight: number): Promise<void> {
    const seq = ++this.configureSeq;
    const base: VideoDecoderConfig = { codec, codedWidth, codedHeight, optimizeForLatency: true };
    if (description && description.byteLength) base.description = description;
    const tried = accelerationOrder(codec).map((hardwareAcceleration: Acceleration) => ({ ...base, hardwareAcceleration }));
    const answers = await Promise.all(
      tried.map((config) =>
        VideoDecoder.isConfigSupported(config).then(
          (r) => r.supported === true,
          () => false
        )
      )
    );
    if (seq !== this.configureSeq) return;
    const kept = tried.filter((_, i) => answers[i]);
    if (!kept.length) {
      this.onUnsupported(codec);
      return;
    }
    this.candidates = kept;
    this.candidate = 0;
    this.config = kept[0];
    this.reset();
  }

  /** A new decoder for the current configuration, waiting for a keyframe. */
  reset(): void {
    const config = this.config;
    if (!config) return;
    this.closeDecoder();
    this.decoded = false;
    this.firstInputAt = 0;
    this.decodeStarted.clear();
    const decoder: VideoDecoder = new VideoDecoder({
      output: (frame) => this.decodedFrame(decoder, config, frame),
      error: (e) => this.decoderFailed(decoder, config, e)
    });
    this.decoder = decoder;
    decoder.configure(config);
    this.waitingForKey = true;
    this.askedKeyAt = 0;
  }

  private closeDecoder(): void {
    const d = this.decoder;
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch {
        // closed meanwhile
      }
    }
  }

  private decodedFrame(decoder: VideoDecoder, config: VideoDecoderConfig, frame: VideoFrame): void {
    if (decoder !== this.decoder) {
      frame.close();
      return;
    }
    const started = this.decodeStarted.get(frame.timestamp);
    if (started !== undefined) {
      this.decodeStarted.delete(frame.timestamp);
      this.decodeMsTotal += now() - started;
      this.timedFrames += 1;
    }
    if (this.pending) {
      this.pending.close();
      this.skippedFrames += 1;
    }
    this.pending = frame;
    this.schedulePaint();
    if (!this.decoded) {
      this.decoded = true;
      rememberAcceleration(config.codec, config.hardwareAcceleration as Acceleration | undefined);
      this.firstToTell = true;
    }
  }

  private decoderFailed(decoder: VideoDecoder, config: VideoDecoderConfig, error: unknown): void {
    if (decoder !== this.decoder) return;
    console.warn('[video] decoder error', error);
    if (!this.decoded && config === this.config) {
      if (this.fallBack()) return;
      if (isHevcCodec(config.codec)) {
        this.onUnsupported(config.codec);
        return;
      }
    }
    this.waitingForKey = true;
    const seq = this.configureSeq;
    setTimeout(() => {
      if (seq !== this.configureSeq || decoder !== this.decoder) return;
      this.reset();
      this.askedKeyAt = now();
    }, 0);
    this.onNeedKeyframe();
  }

  /** Moves to the next candidate configuration; false when there is none. */
  fallBack(): boolean {
    if (this.candidate + 1 >= this.candidates.length) return false;
    this.candidate += 1;
    this.config = this.candidates[this.candidate];
    console.warn('decoder produced no frame, trying', this.config.hardwareAcceleration);
    this.reset();
    this.onNeedKeyframe();
    return true;
  }

  push(frame: CodedFrame): void {
    if (this.holdMs <= 0 && !this.held.length) {
      this.decode(frame);
      return;
    }
    this.held.push({ frame, at: now() });
    this.releaseHeld();
  }

  /** Decodes the held frames whose delay is over (all of them when too many wait). */
  releaseHeld(): void {
    const flood = this.held.length > HELD_LIMIT;
    while (this.held.length && (flood || this.held[0].at + this.holdMs <= now())) this.decode(this.held.shift()!.frame);
    if (this.holdTimer !== null) {
      clearTimeout(this.holdTimer);
      this.holdTimer = null;
    }
    if (this.held.length) {
      this.holdTimer = setTimeout(
        () => {
          this.holdTimer = null;
          this.releaseHeld();
        },
        Math.max(0, this.held[0].at + this.holdMs - now())
      );
    }
  }

  private decode(frame: CodedFrame): void {
    const d = this.decoder;
    const config = this.config;
    if (!d || !config || d.state !== 'configured') return;
    if (this.waitingForKey && !frame.keyframe) {
      this.askKeyframe();
      return;
    }
    if (!frame.keyframe && d.decodeQueueSize > DECODER_BACKLOG) {
      void viewerNote('decoder behind, frames dropped up to a keyframe; queue', d.decodeQueueSize);
      this.waitingForKey = true;
      this.askedKeyAt = 0;
      this.askKeyframe();
      return;
    }
    if (!this.decoded) {
      const t = now();
      if (this.firstInputAt === 0) this.firstInputAt = t;
      else if (t - this.firstInputAt > SILENT_DECODER_MS) {
        if (this.fallBack()) return;
        if (isHevcCodec(config.codec)) {
          this.firstInputAt = 0;
          this.onUnsupported(config.codec);
          return;
        }
      }
    }
    this.waitingForKey = false;
    if (this.decodeStarted.size > DECODE_STARTS_KEPT) this.decodeStarted.clear();
    const timestamp = frame.timestampMs * 1000;
    this.decodeStarted.set(timestamp, now());
    try {
      d.decode(new EncodedVideoChunk({ type: frame.keyframe ? 'key' : 'delta', timestamp, data: frame.data }));
    } catch (e) {
      console.warn('[video] decode refused', e);
    }
  }

  private askKeyframe(): void {
    const t = now();
    if (this.askedKeyAt !== 0 && t - this.askedKeyAt < KEYFRAME_ASK_SPACING_MS) return;
    this.askedKeyAt = t;
    this.onNeedKeyframe();
  }

  private schedulePaint(): void {
    if (this.drawScheduled) return;
    this.drawScheduled = true;
    requestAnimationFrame(() => this.paint());
  }

  /**
   * Tells the box the canvas is shown in (CSS pixels, with the device pixel ratio and the fit);
   * a picture already painted is painted again at the new size on the next animation frame.
   */
  setBox(width: number, height: number, ratio: number, fit: Fit): void {
    const b = this.box;
    if (b && b.width === width && b.height === height && b.ratio === ratio && b.fit === fit) return;
    this.box = { width, height, ratio, fit };
    if (this.shown && !this.pending) {
      const [w, h] = this.paintSize(this.shown.displayWidth, this.shown.displayHeight);
      if (w !== this.canvas.width || h !== this.canvas.height) this.schedulePaint();
    }
  }

  /**
   * The canvas size for a picture of `width` × `height`: the size it is shown at when that is
   * smaller (desktop layout, "contain"), else its own size (the sharp scaler enlarges from it;
   * the touch layout zooms it), capped in the touch layout.
   */
  paintSize(width: number, height: number): [number, number] {
    const box = this.box;
    if (box && !this.touch && box.fit === 'contain') {
      const place = placePicture(box.width, box.height, width, height, box.ratio, 'contain');
      if (place && place.scale < 1) return [Math.max(1, place.device.width), Math.max(1, place.device.height)];
    }
    if (this.touch && width * height > TOUCH_PIXEL_CAP) {
      const k = Math.sqrt(TOUCH_PIXEL_CAP / (width * height));
      // the small margin keeps an exact product such as 4320 × 0.69444… from landing a hair below 3000
      return [Math.floor(width * k + 1e-9), Math.floor(height * k + 1e-9)];
    }
    return [width, height];
  }

  private paint(): void {
    this.drawScheduled = false;
    const fresh = this.pending;
    const frame = fresh ?? this.shown;
    if (!frame) return;
    const [width, height] = this.paintSize(frame.displayWidth, frame.displayHeight);
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    this.ctx.drawImage(frame, 0, 0, width, height);
    this.pictureWidth = frame.displayWidth;
    this.pictureHeight = frame.displayHeight;
    if (!fresh) {
      // the same picture at a new size
      this.onPainted(Math.round(frame.timestamp / 1000));
      return;
    }
    this.pending = null;
    this.shown?.close();
    this.shown = fresh;
    this.shownFrames += 1;
    if (this.firstToTell) {
      this.firstToTell = false;
      this.onFirstFrame();
    }
    const stamp = Math.round(fresh.timestamp / 1000);
    this.onPainted(stamp);
    this.reportShown(stamp);
  }

  /**
   * The picture painted last at its real size, on a canvas of its own (for screenshots and
   * copies); the video canvas itself when no picture is kept; null before the first picture.
   */
  still(): HTMLCanvasElement | null {
    const frame = this.shown;
    if (!frame) return this.canvas.width > 0 && this.pictureWidth > 0 ? this.canvas : null;
    const out = document.createElement('canvas');
    // the touch layout keeps its cap
    [out.width, out.height] = this.touch ? this.paintSize(frame.displayWidth, frame.displayHeight) : [frame.displayWidth, frame.displayHeight];
    const ctx = out.getContext('2d', { alpha: false });
    if (!ctx) return this.canvas;
    ctx.drawImage(frame, 0, 0, out.width, out.height);
    return out;
  }

  private reportShown(stamp: number): void {
    const t = now();
    if (this.reporting || (this.shownReportedAt !== 0 && t - this.shownReportedAt < SHOWN_REPORT_SPACING_MS)) return;
    this.reporting = true;
    this.shownReportedAt = t;
    videoShown(stamp >>> 0).then(
      (answer) => {
        const n = typeof answer === 'number' && Number.isFinite(answer) ? answer : 0;
        this.holdMs = Math.min(MAX_HOLD_MS, Math.max(0, n));
        this.reporting = false;
        this.releaseHeld();
      },
      () => {
        this.reporting = false;
      }
    );
  }

  takeStats(): VideoStats {
    const t = now();
    const elapsedMs = Math.max(1, t - this.statsAt);
    this.statsAt = t;
    const stats: VideoStats = {
      queue: this.decoder && this.decoder.state !== 'closed' ? this.decoder.decodeQueueSize : 0,
      shown: Math.round((this.shownFrames * 1000) / elapsedMs),
      skipped: this.skippedFrames,
      // time per decoded frame: only the frames whose decoding was timed count
      decodeMs: this.timedFrames ? Math.round(this.decodeMsTotal / this.timedFrames) : 0,
      elapsedMs
    };
    this.shownFrames = 0;
    this.skippedFrames = 0;
    this.decodeMsTotal = 0;
    this.timedFrames = 0;
    return stats;
  }

  close(): void {
    this.configureSeq += 1;
    this.held = [];
    if (this.holdTimer !== null) clearTimeout(this.holdTimer);
    this.holdTimer = null;
    this.pending?.close();
    this.pending = null;
    this.shown?.close();
    this.shown = null;
    this.closeDecoder();
    this.decoder = null;
  }
}
