// The session's stream and media: the quality asked of the host and the picture height that
// "source" asks for, the host's displays, the video sink and its statistics, the codecs, the
// sound both ways, and the host's pointer.
import * as ipc from '../ipc';
import type { Permissions, VideoFrame } from '../ipc';
import { readKey, writeKey } from '../storage';
import type { DisplayEntry } from '../session-tools/model';
import { CursorShapes } from './cursorShapes';
import { isPreset, QUALITY_PRESETS, type StreamSettings } from './quality';
import type { HostCursor, ShownCursorShape, VideoConfig, VideoSink, VideoStats, ViewerEvent } from './types';

const CURSOR_QUIET_MS = 2500;

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const clampU16 = (v: number): number => Math.min(65535, Math.max(0, Math.round(Number.isFinite(v) ? v : 0)));

function storedVolume(): number {
  const raw = readKey('tessaline.volume');
  const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(v) ? Math.min(100, Math.max(0, Math.round(v))) : 100;
}

/** What the media store reads of the rest of the session. */
export interface MediaSession {
  readonly touch: boolean;
  readonly active: boolean;
  readonly attempt: number;
  readonly permissions: Permissions;
}

export class MediaStore {
  // ---- stream ----
  quality = $state('source');
  defaultQuality = $state<string | null>(null);
  bitrateCap = $state<number | null>(null);
  fps = $state(30);
  displays = $state<DisplayEntry[]>([]);
  stats = $state<{ bitrateKbps: number; rttMs: number } | null>(null);
  throughput = $state<{ receivedKbps: number; sentKbps: number } | null>(null);

  // ---- video ----
  config: VideoConfig | null = null;
  sink: VideoSink | null = null;
  screenUnavailable = $state(false);
  hevcOffered = $state(false);
  hevcFailed = $state(false);
  /** A decoded picture exists (the video view's first paint sets it). */
  picture = $state(false);
  /** Frames painted per second, once a picture exists. */
  videoFps = $state<number | null>(null);

  // ---- sound and pointer ----
  hostAudio = $state(true);
  hostAudioUnavailable = $state(false);
  mic = $state(false);
  micFailures = $state(0);
  volume = $state(100);
  showCursor = $state(false);
  hostCursor = $state<HostCursor | null>(null);
  hostCursorShape = $state<ShownCursorShape | null>(null);
  readonly cursorShapes = new CursorShapes();

  private cursorTimer: ReturnType<typeof setTimeout> | null = null;
  private windowWatched = false;
  /** While the window is sized to its picture: the size it is given keeps the stream as asked. */
  private fitHold: { size: { width: number; height: number } | null } | null = null;
  /** The height last put in a "source" stream ask. */
  private sourceAsked = 0;

  constructor(private readonly s: MediaSession) {
    this.volume = storedVolume();
  }

  /** Takes the stream values of the viewer defaults, before a dial. */
  takeStreamDefaults(defaults: Record<string, unknown>): void {
    this.quality = isPreset(defaults.quality) ? defaults.quality : 'source';
    this.defaultQuality = typeof defaults.quality === 'string' ? defaults.quality : null;
    this.bitrateCap = typeof defaults.bitrateKbps === 'number' ? defaults.bitrateKbps : null;
    this.fps = defaults.fps === 15 || defaults.fps === 30 || defaults.fps === 60 ? defaults.fps : 30;
  }

  /** A new dial starts the session's media afresh. */
  reset(defaults: Record<string, unknown> | null): void {
    this.fitHold = null;
    this.config = null;
    if (defaults) {
      this.hostAudio = bool(defaults.hostAudio, true);
      this.showCursor = bool(defaults.showCursor, false);
    }
    this.hostAudioUnavailable = false;
    this.displays = [];
    this.hevcFailed = false;
    this.hevcOffered = false;
    this.mic = false;
    this.screenUnavailable = false;
    this.clearHostCursor();
    this.stats = null;
    this.throughput = null;
  }

  /** The session ended. */
  ended(): void {
    this.sink = null;
    this.clearHostCursor();
  }

  /** The rights changed: sound the host refuses is unavailable, a refused microphone goes off. */
  takePermissions(p: Permissions): void {
    if (!p.sound) this.hostAudioUnavailable = true;
    if (!p.microphone && this.mic) this.toggleMic();
  }

  take(event: ViewerEvent): void {
    switch (event.kind) {
      case 'videoConfig': {
        const config: VideoConfig = {
          codec: event.codec,
          description: Uint8Array.from(event.description),
          width: event.width,
          height: event.height
        };
        this.config = config;
        if (this.sink) void this.sink.configure(config.codec, config.description, config.width, config.height);
        break;
      }
      case 'stats':
        this.stats = { bitrateKbps: event.bitrateKbps, rttMs: event.rttMs };
        break;
      case 'throughput':
        this.throughput = { receivedKbps: event.receivedKbps, sentKbps: event.sentKbps };
        break;
      case 'micFailed':
        this.mic = false;
        this.micFailures += 1;
        break;
      case 'cursor':
        this.hostCursor = { x: event.x, y: event.y, visible: event.visible };
        if (this.cursorTimer !== null) clearTimeout(this.cursorTimer);
        this.cursorTimer = setTimeout(() => {
          this.cursorTimer = null;
          this.hostCursor = null;
        }, CURSOR_QUIET_MS);
        break;
      case 'cursorShape':
        this.hostCursorShape = this.cursorShapes.shown(event);
        break;
      case 'hostAudioUnavailable':
        this.hostAudioUnavailable = true;
        break;
      case 'screenUnavailable':
        this.screenUnavailable = true;
        break;
      case 'displays':
        this.takeDisplays(event.displays);
        break;
      default:
        break;
    }
  }

  private clearHostCursor(): void {
    if (this.cursorTimer !== null) clearTimeout(this.cursorTimer);
    this.cursorTimer = null;
    this.hostCursor = null;
    this.hostCursorShape = null;
    this.cursorShapes.clear();
  }

  takeFrame(frame: VideoFrame): void {
    if (this.screenUnavailable) this.screenUnavailable = false;
    this.sink?.push(frame);
  }

  // ---- stream ----

  /** Height of the host's current display, else of its primary one, else 0. */
  get hostScreenHeight(): number {
    const shown = this.displays.find((d) => d.current) ?? this.displays.find((d) => d.primary);
    return Number(shown?.height ?? 0);
  }

  /** This screen's height in device pixels. */
  get ownScreenHeight(): number {
    const s = typeof screen === 'undefined' ? undefined : screen;
    if (!s) return 0;
    const side = this.s.touch ? Math.min(s.width, s.height) : s.height;
    const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
    return Math.round(side * ratio);
  }

  /**
   * This window's height in device pixels, which the picture is shown within (known before the
   * connection, so the first stream asked is the one shown); 0 when unknown.
   */
  get ownWindowHeight(): number {
    if (typeof window === 'undefined' || typeof window.innerHeight !== 'number') return 0;
    const side = this.s.touch ? Math.min(window.innerWidth, window.innerHeight) : window.innerHeight;
    const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
    return side > 0 ? Math.round(side * ratio) : 0;
  }

  /** The picture height that suits both screens, this window and the bitrate cap. */
  smartHeight(): number {
    const host = this.hostScreenHeight;
    const own = this.ownWindowHeight;
    let h = Math.min(host > 0 ? host : Infinity, this.ownScreenHeight, own > 0 ? own : Infinity);
    if (this.bitrateCap !== null) {
      const cap = this.bitrateCap;
      const fits = [4320, 2160, 1440, 1080, 720].find((l) => (l * (16 / 9) * l * 30 * 0.16) / 1000 <= cap);
      h = Math.min(h, fits ?? 720);
    }
    return Math.max(360, Math.round(h));
  }

  /**
   * Whether the host sizes its picture to the screens: under "source" (the page alone decides
   * it, for the opening of a session as for every later change).
   */
  get followsScreens(): boolean {
    return this.quality === 'source';
  }

  /** The stream settings of a quality preset for this session. */
  stream(name: string): StreamSettings {
    const preset = QUALITY_PRESETS[isPreset(name) ? name : 'balanced'];
    const settings = { ...preset, fps: this.fps };
    if (name === 'source') settings.max_height = this.sourceAsked = this.smartHeight();
    if (this.bitrateCap !== null) settings.bitrate_kbps = this.bitrateCap;
    return settings;
  }

  /** Sets the quality and tells the host; "source" lets the host follow the screens. */
  setQuality(name: string): void {
    this.quality = name;
    quiet(ipc.setStream(this.stream(name), this.followsScreens));
  }

  /** Stores the host's displays; a changed smart height under "source" is sent at once. */
  takeDisplays(list: DisplayEntry[]): void {
    const before = this.smartHeight();
    this.displays = list;
    if (this.followsScreens && this.smartHeight() !== before) quiet(ipc.setStream(this.stream('source'), true));
  }

  /**
   * Follows this window's size under "source": a height that changed since the last ask is sent
   * once the window has kept its size for a moment, so a drag restarts the host's picture once.
   */
  watchWindowHeight(): void {
    if (this.windowWatched || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
    this.windowWatched = true;
    let pending: ReturnType<typeof setTimeout> | null = null;
    const settle = () => {
      pending = null;
      const hold = this.fitHold;
      this.fitHold = null;
      // the window was fitted to the picture it shows: asking anew would only rebuild the same picture
      if (hold && (!hold.size || (hold.size.width === window.innerWidth && hold.size.height === window.innerHeight))) return;
      if (!this.s.active || !this.followsScreens || this.smartHeight() === this.sourceAsked) return;
      quiet(ipc.setStream(this.stream('source'), true));
    };
    window.addEventListener('resize', () => {
      if (pending !== null) clearTimeout(pending);
      pending = setTimeout(settle, 600);
    });
  }

  /**
   * The window is being sized to the picture it shows: the resize that follows is not a new ask
   * (the host would rebuild its pipeline for a picture a few pixels taller). `placed` settles with
   * the inner size the window was given, or null when it kept its size.
   */
  fittingWindow(placed: Promise<{ width: number; height: number } | null>): void {
    const hold: { size: { width: number; height: number } | null } = { size: null };
    this.fitHold = hold;
    void placed.then(
      (size) => {
        if (this.fitHold !== hold) return;
        if (size) hold.size = size;
        else this.fitHold = null;
      },
      () => {
        if (this.fitHold === hold) this.fitHold = null;
      }
    );
  }

  /** Follows the saved default quality (called at every window focus). */
  applyDefaultQuality(name: string | null | undefined): void {
    const value = typeof name === 'string' ? name : null;
    if (value === this.defaultQuality) return;
    this.defaultQuality = value;
    if (value === null || !isPreset(value)) return;
    if (this.s.active) this.setQuality(value);
    else this.quality = value;
  }

  /** Follows the saved bitrate cap (called at every window focus). */
  applyBitrateCap(kbps: number | null | undefined): void {
    const cap = typeof kbps === 'number' && Number.isFinite(kbps) ? kbps : null;
    if (cap === this.bitrateCap) return;
    this.bitrateCap = cap;
    if (this.s.active) quiet(ipc.setStream(this.stream(this.quality), this.followsScreens));
  }

  /** Reads the viewer defaults again and follows their quality and cap. */
  async followSettings(): Promise<void> {
    let viewer: Record<string, unknown> | null = null;
    try {
      const settings = (await ipc.getSettings()) as { viewer?: unknown } | null;
      if (settings?.viewer && typeof settings.viewer === 'object') viewer = settings.viewer as Record<string, unknown>;
    } catch {
      return;
    }
    this.applyDefaultQuality(typeof viewer?.quality === 'string' ? viewer.quality : null);
    this.applyBitrateCap(typeof viewer?.bitrateKbps === 'number' ? viewer.bitrateKbps : null);
  }

  selectDisplay(display: Pick<DisplayEntry, 'x' | 'y' | 'current'>): void {
    if (display.current) return;
    quiet(ipc.selectDisplay(display.x, display.y));
  }

  // ---- sound and pointer ----

  toggleHostAudio(): void {
    this.hostAudio = !this.hostAudio;
    quiet(ipc.setHostAudio(this.hostAudio));
  }

  toggleMic(): void {
    if (!this.mic && !this.s.permissions.microphone) return;
    this.mic = !this.mic;
    quiet(ipc.setMic(this.mic));
  }

  toggleCursor(): void {
    this.showCursor = !this.showCursor;
    quiet(ipc.setCursor(this.showCursor));
  }

  setVolume(v: number): void {
    this.volume = Math.min(100, Math.max(0, Math.round(Number.isFinite(v) ? v : 100)));
    writeKey('tessaline.volume', String(this.volume));
    quiet(ipc.setVolume(this.volume / 100));
  }

  // ---- video sink ----

  /** Feeds the session's frames into `sink`; a stream set up earlier is applied, then a keyframe asked. */
  attach(sink: VideoSink): void {
    this.sink = sink;
    this.picture = false;
    this.videoFps = null;
    const config = this.config;
    if (!config) return;
    void Promise.resolve(sink.configure(config.codec, config.description, config.width, config.height)).then(
      () => {
        if (this.sink === sink) quiet(ipc.requestKeyframe());
      },
      () => {}
    );
  }

  detach(sink?: VideoSink): void {
    if (sink === undefined || this.sink === sink) this.sink = null;
  }

  /** Tells the host once per session that H.265 is welcome, when this web view decodes it. */
  async offerHevc(): Promise<void> {
    if (this.hevcOffered || this.hevcFailed) return;
    this.hevcOffered = true;
    const attempt = this.s.attempt;
    if (!(await hevcDecodesHere())) return;
    if (attempt === this.s.attempt && this.s.active && !this.hevcFailed) quiet(ipc.setVideoCodecs(true));
  }

  /** H.265 did not decode: the host is asked for H.264 (once per session). */
  abandonHevc(): void {
    if (this.hevcFailed) return;
    this.hevcFailed = true;
    console.warn('H.265 does not decode here, asking the host for H.264');
    quiet(ipc.setVideoCodecs(false));
    quiet(ipc.requestKeyframe());
  }

  /** One second of video statistics: the frame rate shown, diagnostic notes, the host's decoder figures. */
  videoStatsRound(stats: VideoStats, visible: boolean): void {
    this.videoFps = this.picture ? stats.shown : null;
    if (!this.picture) return;
    if (visible && stats.skipped >= 3) void ipc.viewerNote('frames decoded but not drawn in the last second', stats.skipped);
    if (visible && stats.elapsedMs > 1500) void ipc.viewerNote('page stalled; stats timer late by ms', stats.elapsedMs - 1000);
    // skipped pictures mean the page cannot keep up even when the decoder queue looks short
    const queue = stats.skipped >= 3 && stats.shown > 0 ? Math.max(5, stats.queue) : stats.queue;
    quiet(ipc.decodeStats(clampU16(queue), clampU16(stats.shown), clampU16(stats.decodeMs)));
  }

  /** Runs `videoStatsRound` every second for `sink`; the answer stops it. */
  watchVideo(sink: VideoSink): () => void {
    const timer = setInterval(() => {
      const visible = typeof document === 'undefined' || document.visibilityState === 'visible';
      this.videoStatsRound(sink.takeStats(), visible);
    }, 1000);
    return () => clearInterval(timer);
  }
}

/** Whether this web view decodes H.265: only desktop systems with a hardware decoder are trusted. */
async function hevcDecodesHere(): Promise<boolean> {
  if (typeof globalThis.VideoDecoder !== 'function') return false;
  if (!/Windows|Macintosh|Mac OS X/.test(globalThis.navigator?.userAgent ?? '')) return false;
  try {
    const answer = await VideoDecoder.isConfigSupported({ codec: 'hvc1.1.6.L93.B0', optimizeForLatency: true, hardwareAcceleration: 'prefer-hardware' });
    return answer.supported === true;
  } catch {
    return false;
  }
}
