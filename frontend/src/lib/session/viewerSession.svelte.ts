// The main page's one viewer session: it starts and ends sessions, turns the session's events
// into state the views render, feeds the video sink, wraps the viewer commands (one method per
// user action) and brings a session back after a host restart or, on touch devices, after the
// app was in the background. Shown fields are reactive; bookkeeping fields are plain.
//
// Every attempt runs under a generation (`attempt`): callbacks and answers of an older
// generation are dropped, and a success that arrives after a newer attempt started closes its
// own session at once.
import { appendChatLine, preNoteAllowed } from '../chat/lines';
import { isMobile } from '../device';
import * as ipc from '../ipc';
import { ALL_PERMISSIONS, type Permissions, type VideoFrame } from '../ipc';
import {
  refused,
  transferKey,
  type ClipBatch,
  type ClipFilesInfo,
  type ClipFilesView,
  type ClipOffer,
  type Direction,
  type Drop,
  type TransferRow
} from '../session-files/clipFiles';
import * as program from '../program/phases';
import { readKey, writeKey } from '../storage';
import { orgOf } from '../teamadmin/team';
import { isPreset, QUALITY_PRESETS, type StreamSettings } from './quality';
import { fitSteps, nextFit, type DisplayEntry, type ManageRow, type WakeState } from '../session-tools/model';
import { hasDeviceScreen, isPortrait, phoneScreenMode, screenSizeReporter, type PhoneScreenMode } from '../viewport';
import type {
  AppMode,
  ChatLine,
  ComeBackGrant,
  CursorShape,
  DirListing,
  HostCursor,
  HostWindowRow,
  PendingReport,
  Popups,
  PrintResult,
  ProgramRequest,
  ReportPolicy,
  ResumeKey,
  ShownCursorShape,
  VideoConfig,
  VideoSink,
  EventOf,
  ViewerEvent
} from './types';

const CURSOR_QUIET_MS = 2500;
const COME_BACK_GONE_MS = 60000;
const COME_BACK_TRY_WITHIN_MS = 12000;
const COME_BACK_RETRY_MS = 2000;
const RESUME_WINDOW_MS = 30000;
const RESUME_RETRY_MS = 3000;
const RESUME_BACK_RECENT_MS = 15000;
const WAKE_ANSWER_MS = 10000;

/** Reasons after which a lost session is not resumed. */
const FINAL_REASONS = new Set(['host_disconnected', 'viewer_left', 'recording_required', 'replaced', 'program_closed']);
/** Resume errors worth another try. */
const PASSING_ERRORS = new Set(['timeout', 'connection_lost', 'host_offline', 'server_unreachable', 'p2p_failed']);

const TOOLBARS = ['right', 'left', 'top', 'bottom'] as const;
const BLUR_STYLES = ['deep', 'edge', 'average'] as const;
const BACKDROPS = ['color', 'blur'] as const;
type Toolbar = (typeof TOOLBARS)[number];
type BlurStyle = (typeof BLUR_STYLES)[number];
type Backdrop = (typeof BACKDROPS)[number];

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});
const digitsOf = (id: string): string => id.replace(/\D+/g, '');
const errorText = (e: unknown): string => (e instanceof Error ? `Error: ${e.message}` : String(e));
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const level = (v: unknown, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : fallback;
const oneOf = <T extends string>(list: readonly T[], v: unknown, fallback: T): T =>
  (list as readonly unknown[]).includes(v) ? (v as T) : fallback;

/** A PNG data URL of RGBA pixels, or null where no canvas can draw them. */
function pngOfRgba(width: number, height: number, rgba: Uint8ClampedArray<ArrayBuffer>): string | null {
  if (typeof document === 'undefined' || typeof ImageData === 'undefined') return null;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.putImageData(new ImageData(rgba, width, height), 0, 0);
    return canvas.toDataURL('image/png');
  } catch {
    return null;
  }
}

function storedVolume(): number {
  const raw = readKey('tessaline.volume');
  const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(v) ? Math.min(100, Math.max(0, Math.round(v))) : 100;
}

export interface ViewerSessionOptions {
  /** The page runs in the touch layout. */
  touch?: boolean;
}

export class ViewerSession {
  readonly touch: boolean;

  // ---- connection and generation ----
  active = $state(false);
  connecting = $state(false);
  awaitingApproval = $state(false);
  target = $state<string | null>(null);
  partnerId = $state('');
  dialing = '';
  attempt = 0;
  token: number | null = null;
  chatToken: number | null = null;
  connection = $state(0);
  sessionNo = $state(0);
  ends = $state(0);
  relayed = $state(false);
  connectedAt = $state<number | null>(null);
  closedReason = $state<string | null>(null);
  config: VideoConfig | null = null;
  sink: VideoSink | null = null;
  autoconnectUsed = false;

  // ---- host ----
  hostName = $state('');
  hostOs = $state('');
  hostFingerprint = $state('');
  hostVersion = $state('');

  // ---- rights ----
  permissions = $state<Permissions>({ ...ALL_PERMISSIONS });
  captureAllowed = $state(true);
  inputHeld = $state(false);

  // ---- media ----
  hostAudio = $state(true);
  hostAudioUnavailable = $state(false);
  mic = $state(false);
  micFailures = $state(0);
  volume = $state(100);
  showCursor = $state(false);
  hostCursor = $state<HostCursor | null>(null);
  hostCursorShape = $state<ShownCursorShape | null>(null);
  cursorShapes = new Map<string, CursorShape>();
  screenUnavailable = $state(false);
  stats = $state<{ bitrateKbps: number; rttMs: number } | null>(null);
  throughput = $state<{ receivedKbps: number; sentKbps: number } | null>(null);
  hevcOffered = $state(false);
  hevcFailed = $state(false);
  phoneFrame = $state(true);

  // ---- stream and display ----
  quality = $state('source');
  defaultQuality = $state<string | null>(null);
  bitrateCap = $state<number | null>(null);
  fps = $state(30);
  displays = $state<DisplayEntry[]>([]);
  fit = $state(0);

  // ---- layout preferences ----
  showBackdrop = $state(true);
  backdropStrength = $state(100);
  backdropTone = $state(45);
  backdrop = $state<Backdrop>('blur');
  backdropColor = $state('#1e293b');
  blurStyle = $state<BlurStyle>('deep');
  autoHideBar = $state(false);
  showStats = $state(true);
  statsGraph = $state(true);
  toolbar = $state<Toolbar>('right');
  appOnly = $state(false);
  appIcon = $state(true);

  // ---- responsive mode and program mode ----
  deviceScreen = $state(false);
  deviceWanted = $state(false);
  deviceAsked = false;
  deviceSent: string | null = null;
  private windowWatched = false;
  /** While the window is sized to its picture: the size it is given keeps the stream as asked. */
  private fitHold: { size: { width: number; height: number } | null } | null = null;
  /** The height last put in a "source" stream ask. */
  private sourceAsked = 0;
  deviceWatched = false;
  phoneScale = $state(false);
  phoneScreen = $state<'none' | 'dynamic' | 'responsive'>('none');
  phoneSeen = false;
  phoneTurnWatched = false;
  /** The orientation last reported to the host (portrait), none since the reporter started. */
  phoneTurnSent: boolean | null = null;
  hostWindows = $state<HostWindowRow[] | null>(null);
  windowPreviews = $state<Record<string, string>>({});
  hostApps = $state<Record<string, any>[] | null>(null);
  appMode = $state<AppMode | null>(null);
  programNext: ProgramRequest | null = null;
  shownApp = $state<{ app: string; title: string; icon: string | null } | null>(null);
  shownPoints = $state<number | null>(null);
  stalledFrom: string | null = 'finding';
  refusedWhy = $state<string | null>(null);

  // ---- popups and text focus ----
  popups = $state<Popups>({ width: 0, height: 0, list: [] });
  popupImages = $state<Record<string, string>>({});
  onPopupImage: ((id: string, url: string) => void) | null = null;
  textFocus = $state(false);
  textField = $state('none');

  // ---- chat ----
  chatOpen = $state(false);
  chat = $state<ChatLine[]>([]);
  chatUnread = $state(0);
  preNotes: number[] = [];

  // ---- printing ----
  printOn = $state(true);
  printAsk = $state<string | null>(null);
  lastPrint = $state<PrintResult | null>(null);

  // ---- remote actions ----
  manageable = $state<string[]>([]);
  manageFailed = $state<string | null>(null);
  manageRows = $state<ManageRow[] | null>(null);
  manageDone = $state<number | null>(null);
  manageId = 0;
  listId = $state(0);
  actionId = 0;
  restartId = 0;
  wakes = $state<Record<string, WakeState>>({});
  privacyOn = $state(false);
  privacyAsk = $state<{ id: number; on: boolean } | null>(null);
  privacyEndedLocally = $state(0);
  privacyLost = $state(0);

  // ---- files and clipboard ----
  listing = $state<DirListing | null>(null);
  listingBusy = $state(false);
  transfers = $state<TransferRow[]>([]);
  clipOffer = $state<ClipOffer | null>(null);
  getNextOffer: ReturnType<typeof setTimeout> | null = null;
  clipBatch = $state<ClipBatch | null>(null);

  // ---- reconnect ----
  comeBackGrant: ComeBackGrant | null = null;
  reconnecting = $state(false);
  waitingBroadcast = $state(false);
  resuming = $state(false);
  resumeKey: ResumeKey | null = null;
  away = false;
  backAt = 0;
  lostWhileAway: string | null = null;
  retry = new RetryTimer();

  // ---- session report ----
  reportPolicy: Promise<ReportPolicy> | null = null;
  reportCompletion: Promise<void> = Promise.resolve();
  reportStarted: number | null = null;
  reportNudge = $state(0);
  pendingReport = $state<PendingReport | null>(null);

  private cursorTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(options: ViewerSessionOptions = {}) {
    this.touch = options.touch ?? isMobile;
    this.volume = storedVolume();
    this.phoneFrame = readKey('tessaline.phoneFrame') !== '0';
  }

  // ---- session ----

  /** Starts a session from the home screen; settles when the attempt ended. */
  async connect(id: string, password: string | null, remember: boolean): Promise<void> {
    const program = this.programNext;
    this.programNext = null;
    if (this.pendingReport) {
      this.reportNudge += 1;
      return;
    }
    if (this.connecting || this.active) return;
    this.appMode =
      program && digitsOf(program.id) === digitsOf(id)
        ? {
            id: program.id,
            want: program.want ?? null,
            icon: program.icon ?? null,
            host: program.host ?? program.id,
            phase: program.want ? 'finding' : 'picking',
            back: null
          }
        : null;
    this.target = id;
    this.connecting = true;
    const generation = this.attempt;
    try {
      await this.reportCompletion;
      if (generation !== this.attempt || this.pendingReport) return;
      await this.open(id, password, remember);
      if (this.active && this.partnerId === id) this.resumeKey = { id, password, remember };
    } finally {
      this.connecting = false;
      this.target = null;
    }
  }

  /** Gives up the running `connect`. */
  cancelConnect(): void {
    if (!this.connecting) return;
    this.attempt += 1;
    quiet(ipc.cancelConnect());
  }

  /**
   * Dials `id` under a new generation. With `grant` the password is a reconnect grant's
   * secret; with `keepNumber` the session keeps the number the user already sees.
   */
  async open(id: string, password: string | null, remember: boolean, grant = false, keepNumber = grant): Promise<void> {
    this.attempt += 1;
    const generation = this.attempt;
    const current = () => generation === this.attempt;
    this.dialing = id;

    let defaults: Record<string, unknown> | null = null;
    try {
      const settings = (await ipc.getSettings()) as { viewer?: unknown } | null;
      const viewer = settings?.viewer;
      if (viewer && typeof viewer === 'object') defaults = viewer as Record<string, unknown>;
    } catch {
      defaults = null;
    }
    if (!current()) return;

    if (defaults) {
      this.quality = isPreset(defaults.quality) ? defaults.quality : 'source';
      this.defaultQuality = typeof defaults.quality === 'string' ? defaults.quality : null;
      this.bitrateCap = typeof defaults.bitrateKbps === 'number' ? defaults.bitrateKbps : null;
      this.fps = defaults.fps === 15 || defaults.fps === 30 || defaults.fps === 60 ? defaults.fps : 30;
    }
    this.resetForOpen(defaults);
    this.watchWindowHeight();

    let answer: ipc.Connected;
    try {
      answer = await ipc.connect(
        id,
        password,
        remember,
        this.stream(this.quality),
        (event) => {
          if (current()) this.onEvent(event as ViewerEvent);
        },
        (frame) => {
          if (current()) this.takeFrame(frame);
        },
        (token) => {
          if (current()) this.chatToken = token;
        },
        grant,
        this.appMode !== null
      );
    } catch (e) {
      this.awaitingApproval = false;
      if (!current()) return;
      throw e;
    }
    this.awaitingApproval = false;
    this.relayed = answer.relayed === true;
    if (!current()) {
      quiet(ipc.disconnect(answer.token));
      return;
    }
    this.token = answer.token;
    this.connection += 1;
    if (!(keepNumber && this.sessionNo > 0)) this.sessionNo += 1;
    this.partnerId = id;
    this.active = true;
    this.connectedAt = Date.now();
    quiet(ipc.setVolume(this.volume / 100));
    this.syncPrinting();
  }

  private resetForOpen(defaults: Record<string, unknown> | null): void {
    this.fitHold = null;
    this.closedReason = null;
    this.connectedAt = null;
    this.reportStarted = null;
    // The server answers {org}: the organisation record, or none outside a team.
    this.reportPolicy = ipc.teamOrg<unknown>().then(
      (answer) => ({ org: orgOf(answer) as Record<string, unknown> | null }),
      () => ({ org: null })
    );
    this.captureAllowed = true;
    this.manageable = [];
    this.manageFailed = null;
    this.manageRows = null;
    this.manageDone = null;
    this.listId = 0;
    this.wakes = {};
    this.privacyOn = false;
    this.privacyAsk = null;
    this.privacyEndedLocally = 0;
    this.privacyLost = 0;
    this.hostName = '';
    this.hostOs = '';
    this.fit = 0;
    // responsive mode and program mode start again
    const responsive = defaults?.responsive === true;
    this.phoneScreen = this.touch ? phoneScreenMode(responsive, defaults?.phoneScale as boolean | null | undefined) : 'none';
    this.deviceWanted = this.appMode !== null || (this.touch ? this.phoneScreen === 'responsive' : responsive);
    this.phoneScale = this.phoneScreen === 'dynamic';
    this.phoneSeen = false;
    this.phoneTurnSent = null;
    this.deviceScreen = false;
    this.deviceAsked = false;
    this.refusedWhy = null;
    this.stalledFrom = 'finding';
    this.hostWindows = null;
    this.hostApps = null;
    this.shownApp = null;
    this.shownPoints = null;
    this.popups = { width: 0, height: 0, list: [] };
    this.popupImages = {};
    this.textFocus = false;
    this.textField = 'none';
    this.hostVersion = '';
    this.printOn = true;
    this.lastPrint = null;
    this.printAsk = null;
    this.preNotes = [];
    this.chatOpen = false;
    this.chat = [];
    this.chatUnread = 0;
    this.chatToken = null;
    this.config = null;
    if (defaults) {
      this.hostAudio = bool(defaults.hostAudio, true);
      this.showCursor = bool(defaults.showCursor, false);
      this.applyLayout(defaults);
    } else if (this.appMode) {
      this.appOnly = true;
      this.appIcon = true;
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
    this.listing = null;
    this.transfers = [];
    this.clipOffer = null;
    this.cancelOfferTimer();
    this.clipBatch = null;
    this.awaitingApproval = false;
    this.permissions = { ...ALL_PERMISSIONS };
    this.relayed = false;
  }

  private takeFrame(frame: VideoFrame): void {
    if (this.screenUnavailable) this.screenUnavailable = false;
    this.sink?.push(frame);
  }

  /** The user ends the session. */
  async leave(): Promise<void> {
    if (this.token !== null) {
      try {
        await ipc.disconnect(this.token);
      } catch {
        // the session is dropped here either way
      }
    }
    this.ended();
  }

  /** Drops all session state. */
  ended(): void {
    this.afterSession();
    this.ends += 1;
    this.comeBackGrant = null;
    this.reconnecting = false;
    this.waitingBroadcast = false;
    this.resuming = false;
    this.resumeKey = null;
    this.lostWhileAway = null;
    this.retry.stop();
    this.cancelOfferTimer();
    this.attempt += 1;
    this.token = null;
    this.active = false;
    this.sink = null;
    this.clearHostCursor();
  }

  /** After a session: the address book learns the host was seen; a report may be due. */
  afterSession(): void {
    if (this.connectedAt === null || !this.partnerId) return;
    const started = this.reportStarted ?? Math.floor(this.connectedAt / 1000);
    const endedAt = Math.floor(Date.now() / 1000);
    this.connectedAt = null;
    const peerId = this.partnerId;
    if (this.hostOs && this.hostVersion) {
      quiet(ipc.teamCall('POST', '/v1/team/book/seen', { peerId, os: this.hostOs, version: this.hostVersion }));
    }
    const policy = this.reportPolicy;
    if (!policy) return;
    const peerName = this.hostName;
    const endReason = this.closedReason ?? 'viewer_left';
    this.reportCompletion = policy.then(({ org }) => {
      const mode =
        typeof org?.reportMode === 'string' ? org.reportMode : org?.requireReport === true ? 'required' : 'off';
      if (mode === 'off') return;
      this.pendingReport = { peerId, peerName, started, ended: endedAt, endReason, cancelable: mode === 'optional' };
    });
  }

  /** One event of the session's channel. */
  onEvent(event: ViewerEvent): void {
    switch (event.kind) {
      case 'awaitingApproval':
        this.awaitingApproval = true;
        break;
      case 'permissions': {
        const p: Permissions = { ...event.permissions };
        this.permissions = p;
        if (!p.sound) this.hostAudioUnavailable = true;
        if (!p.microphone && this.mic) this.toggleMic();
        this.askDeviceScreen();
        if (p.control && this.phoneScale) void this.watchPhoneTurn().then(() => quiet(ipc.viewerPhoneScale(true)));
        break;
      }
      case 'hello':
        if (this.touch) quiet(ipc.watchTextFocus());
        this.hostName = event.hostName;
        this.reportStarted ??= event.historyStarted;
        this.hostOs = event.os;
        this.hostFingerprint = event.fingerprint;
        this.askDeviceScreen();
        break;
      case 'hostVersion':
        this.hostVersion = event.version;
        break;
      case 'textFocus':
        this.textField = event.field;
        this.textFocus = this.textField !== 'none';
        break;
      case 'capture':
        this.captureAllowed = event.allowed;
        break;
      case 'manageable':
        this.manageable = event.actions;
        if (this.active) this.syncPrinting();
        break;
      case 'privacyOff':
        this.privacyOn = false;
        this.privacyEndedLocally += 1;
        break;
      case 'privacyLost':
        this.privacyOn = false;
        this.privacyLost += 1;
        break;
      case 'printAsk':
        this.printAsk = event.name;
        break;
      case 'printed':
        this.lastPrint = { name: event.name, error: event.error, seq: (this.lastPrint?.seq ?? 0) + 1 };
        break;
      case 'reconnectGrant': {
        const partner = this.dialing || this.partnerId;
        this.comeBackGrant = partner
          ? { secret: event.secret, until: Date.now() + event.validSecs * 1000, partner }
          : null;
        break;
      }
      case 'chat':
        this.chat = appendChatLine(this.chat, { mine: false, text: event.text, at: Date.now() });
        if (this.active) this.chatOpen = true;
        if (!this.chatOpen) this.chatUnread += 1;
        break;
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
        this.takeCursorShape(event);
        break;
      case 'hostAudioUnavailable':
        this.hostAudioUnavailable = true;
        break;
      case 'screenUnavailable':
        this.screenUnavailable = true;
        break;
      case 'popups': {
        const list = event.list;
        this.popups = { width: event.width, height: event.height, list };
        const listed = new Set(list.map((p) => String(p.id)));
        this.popupImages = Object.fromEntries(Object.entries(this.popupImages).filter(([id]) => listed.has(id)));
        break;
      }
      case 'popupImage': {
        const id = String(event.id);
        const url = event.url;
        this.popupImages = { ...this.popupImages, [id]: url };
        this.onPopupImage?.(id, url);
        break;
      }
      case 'windows': {
        const firstIcon = new Map<string, string>();
        const rows = event.windows;
        for (const row of rows) if (row.icon && !firstIcon.has(row.app)) firstIcon.set(row.app, row.icon);
        this.hostWindows = rows.map((row) => (row.icon ? row : { ...row, icon: firstIcon.get(row.app) ?? null }));
        this.windowPreviews = {};
        break;
      }
      case 'windowPreview':
        this.windowPreviews = { ...this.windowPreviews, [String(event.id)]: event.url };
        break;
      case 'dirListing':
        this.listing = { path: event.path, parent: event.parent, entries: event.entries, error: event.error };
        this.listingBusy = false;
        break;
      case 'transfer':
        this.onTransfer(event);
        break;
      case 'clipboardOffer':
        this.onClipOffer(event);
        break;
      case 'manageList':
        this.takeManageList(event);
        break;
      case 'manageDone':
        this.takeManageDone(event);
        break;
      case 'displays':
        this.takeDisplays(event.displays);
        break;
      case 'deviceScreen':
        this.takeDeviceScreen(event.on);
        break;
      case 'deviceScreenRefused':
        this.refusedWhy = event.reason;
        break;
      case 'shownSize':
        this.shownPoints = event.height;
        break;
      case 'shownApp':
        this.shownApp = this.deviceScreen
          ? { app: event.app, title: event.title, icon: event.icon }
          : null;
        program.onShownApp(this, event.icon);
        break;
      case 'apps':
        this.hostApps = event.apps;
        program.onApps(this, event.apps);
        break;
      case 'shownClosed':
        if (this.appMode?.phase === 'open') {
          this.closedReason = 'program_closed';
          if (this.token !== null) quiet(ipc.disconnect(this.token));
        }
        break;
      case 'closed':
        this.takeClosed(event.reason);
        break;
      case 'wakeAddresses':
      case 'printing':
      case 'clipboardFilesResult':
        break;
      default:
        // kinds of newer hosts change nothing
        break;
    }
  }

  private takeCursorShape(event: EventOf<'cursorShape'>): void {
    const { id, displayWidth } = event;
    if (id === '0' || !displayWidth) {
      this.hostCursorShape = null;
      return;
    }
    let shape = this.cursorShapes.get(id);
    if (!shape) {
      const { width, height, rgba } = event;
      if (width > 0 && height > 0 && rgba.length === width * height * 4) {
        const url = pngOfRgba(width, height, Uint8ClampedArray.from(rgba));
        if (url) {
          shape = { url, width, height, hotX: event.hotX, hotY: event.hotY };
          this.cursorShapes.set(id, shape);
        }
      }
    }
    this.hostCursorShape = shape ? { ...shape, displayWidth } : null;
  }

  private clearHostCursor(): void {
    if (this.cursorTimer !== null) clearTimeout(this.cursorTimer);
    this.cursorTimer = null;
    this.hostCursor = null;
    this.hostCursorShape = null;
    this.cursorShapes.clear();
  }

  private cancelOfferTimer(): void {
    if (this.getNextOffer !== null) clearTimeout(this.getNextOffer);
    this.getNextOffer = null;
  }

  private takeClosed(reason: string): void {
    this.mic = false;
    const now = Date.now();
    const grant = this.comeBackGrant;
    if (grant && grant.until > now && grant.partner === (this.dialing || this.partnerId)) {
      void this.comeBack();
      return;
    }
    const resumable =
      !FINAL_REASONS.has(reason) && (this.away || (this.backAt > 0 && now - this.backAt < RESUME_BACK_RECENT_MS));
    if (this.touch && this.resumeKey && this.closedReason === null && resumable) {
      this.lostWhileAway = reason;
      if (!this.away) void this.resume();
      return;
    }
    this.closedReason ??= reason;
  }

  // ---- coming back ----

  /** The page went to the background (touch layout). */
  backgrounded(): void {
    this.away = true;
  }

  /** The page is visible again (touch layout); a session lost meanwhile is resumed. */
  foregrounded(): void {
    this.away = false;
    this.backAt = Date.now();
    if (this.lostWhileAway !== null) void this.resume();
  }

  /** The user cancels the reconnect notice. */
  stopReconnecting(): void {
    this.reconnecting = false;
    this.waitingBroadcast = false;
    this.resuming = false;
    this.retry.stop();
    this.attempt += 1;
  }

  /** Brings the session back after the host restarted and left a grant. */
  async comeBack(): Promise<void> {
    const grant = this.comeBackGrant;
    this.comeBackGrant = null;
    const partner = grant?.partner || this.partnerId;
    if (!grant || !partner) return;
    const kept = this.keep();
    const phone = this.hostOs === '' || this.hostOs === 'ios';
    this.reconnecting = true;
    this.waitingBroadcast = phone;
    this.retry.start();
    const ends = this.ends;
    await this.dropToken();
    const now = Date.now();
    await retryLoop(this.retry, {
      goneBy: phone ? now : now + COME_BACK_GONE_MS,
      until: grant.until,
      gone: async () => {
        try {
          const online = (await ipc.presence([partner])) as unknown;
          return Array.isArray(online) && online[0] === false;
        } catch {
          return false;
        }
      },
      tryOnce: async () => {
        const started = Date.now();
        try {
          await this.open(partner, grant.secret, false, true);
          void ipc.viewerNote('come back: connected', Date.now() - started);
          return 'done';
        } catch (e) {
          const text = errorText(e);
          void ipc.viewerNote(`come back: ${text.slice(0, 50)}`, Date.now() - started);
          return text.includes('wrong_password') ? 'stop' : 'again';
        }
      },
      ...(phone
        ? {
            tryWithin: COME_BACK_TRY_WITHIN_MS,
            giveUp: () => {
              void ipc.viewerNote('come back: given up', COME_BACK_TRY_WITHIN_MS);
              quiet(ipc.cancelConnect());
            },
            retryWait: COME_BACK_RETRY_MS
          }
        : {})
    });
    if (this.ends !== ends) return;
    this.restore(kept);
    if (this.reconnecting && this.token === null) this.closedReason = 'reconnect_failed';
    this.reconnecting = false;
    this.waitingBroadcast = false;
    this.retry.stop();
  }

  /** Reconnects a touch-layout session that was lost while the app was away. */
  async resume(): Promise<void> {
    const taken = this.lostWhileAway;
    this.lostWhileAway = null;
    if (this.reconnecting) return;
    const key = this.resumeKey;
    if (!key || !this.active || this.partnerId !== key.id) {
      if (taken !== null && this.active) this.closedReason ??= taken;
      return;
    }
    const kept = this.keep();
    this.reconnecting = true;
    this.resuming = true;
    this.retry.start();
    const ends = this.ends;
    await this.dropToken();
    let lastError: string | null = null;
    await retryLoop(this.retry, {
      goneBy: 0,
      until: Date.now() + RESUME_WINDOW_MS,
      retryWait: RESUME_RETRY_MS,
      tryOnce: async () => {
        try {
          await this.open(key.id, key.password, key.remember, false, true);
          return 'done';
        } catch (e) {
          lastError = errorText(e).replace(/^Error: /, '');
          return PASSING_ERRORS.has(lastError) ? 'again' : 'stop';
        }
      }
    });
    if (this.ends !== ends) return;
    this.restore(kept);
    if (this.reconnecting && this.token === null) this.closedReason = lastError ?? taken ?? 'connection_lost';
    this.reconnecting = false;
    this.resuming = false;
    this.retry.stop();
  }

  private keep() {
    return { connectedAt: this.connectedAt, reportStarted: this.reportStarted, hostName: this.hostName };
  }

  private restore(kept: { connectedAt: number | null; reportStarted: number | null; hostName: string }): void {
    const fresh = this.connectedAt;
    this.connectedAt =
      this.token !== null && fresh !== null && kept.connectedAt !== null ? Math.min(kept.connectedAt, fresh) : kept.connectedAt;
    if (kept.reportStarted !== null) this.reportStarted = kept.reportStarted;
    if (!this.hostName) this.hostName = kept.hostName;
  }

  private async dropToken(): Promise<void> {
    const token = this.token;
    this.token = null;
    if (token === null) return;
    try {
      await ipc.disconnect(token);
    } catch {
      // the old session is gone either way
    }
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
    const side = this.touch ? Math.min(s.width, s.height) : s.height;
    const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
    return Math.round(side * ratio);
  }

  /**
   * This window's height in device pixels, which the picture is shown within (known before the
   * connection, so the first stream asked is the one shown); 0 when unknown.
   */
  get ownWindowHeight(): number {
    if (typeof window === 'undefined' || typeof window.innerHeight !== 'number') return 0;
    const side = this.touch ? Math.min(window.innerWidth, window.innerHeight) : window.innerHeight;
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

  /** The stream settings of a quality preset for this session. */
  stream(name: string): StreamSettings {
    const preset = QUALITY_PRESETS[isPreset(name) ? name : 'balanced'];
    const settings = { ...preset, fps: this.fps };
    if (name === 'source') settings.max_height = this.sourceAsked = this.smartHeight();
    if (this.bitrateCap !== null) settings.bitrate_kbps = this.bitrateCap;
    return settings;
  }

  // ---- one-call actions ----

  sendInput(event: unknown): void {
    if (!this.permissions.control || this.inputHeld) return;
    quiet(ipc.sendInput(event));
  }

  toggleHostAudio(): void {
    this.hostAudio = !this.hostAudio;
    quiet(ipc.setHostAudio(this.hostAudio));
  }

  toggleMic(): void {
    if (!this.mic && !this.permissions.microphone) return;
    this.mic = !this.mic;
    quiet(ipc.setMic(this.mic));
  }

  toggleCursor(): void {
    this.showCursor = !this.showCursor;
    quiet(ipc.setCursor(this.showCursor));
  }

  sendCtrlAltDel(): void {
    if (this.inputHeld) return;
    quiet(ipc.sendCtrlAltDel());
  }

  browse(path: string): void {
    if (!this.permissions.download) return;
    this.listingBusy = true;
    quiet(ipc.listDir(path));
  }

  /** Sends files to the host; the transfer ids, or null when refused or failed. */
  async upload(paths: string[]): Promise<unknown> {
    if (paths.length === 0 || !this.permissions.upload || this.inputHeld) return null;
    try {
      return await ipc.upload(paths);
    } catch {
      return null;
    }
  }

  /** Asks the host for one file; its transfer id, or null. */
  async download(path: string): Promise<unknown> {
    if (this.inputHeld) return null;
    try {
      return await ipc.download(path);
    } catch {
      return null;
    }
  }

  cancel(transfer: { id: unknown }): void {
    quiet(ipc.cancelTransfer(transfer.id));
  }

  setVolume(v: number): void {
    this.volume = Math.min(100, Math.max(0, Math.round(Number.isFinite(v) ? v : 100)));
    writeKey('tessaline.volume', String(this.volume));
    quiet(ipc.setVolume(this.volume / 100));
  }

  togglePhoneFrame(): void {
    this.phoneFrame = !this.phoneFrame;
    writeKey('tessaline.phoneFrame', this.phoneFrame ? '1' : '0');
  }

  togglePrinting(): void {
    this.printOn = !this.printOn;
    if (!this.printOn) this.printAsk = null;
    this.syncPrinting();
  }

  answerPrint(yes: boolean): void {
    this.printAsk = null;
    quiet(ipc.viewerPrintAnswer(yes));
    if (!yes && this.printOn) {
      this.printOn = false;
      this.syncPrinting();
    }
  }

  syncPrinting(): void {
    if (!this.manageable.includes('print') || this.touch) return;
    quiet(ipc.viewerPrinting(this.printOn));
  }

  toggleChat(): void {
    this.chatOpen = !this.chatOpen;
    if (this.chatOpen) this.chatUnread = 0;
  }

  /** Sends a chat line; false when it could not go out. */
  sendChat(text: string): boolean {
    const token = this.chatToken;
    if (token === null || !text.trim()) return false;
    const now = Date.now();
    if (this.awaitingApproval) {
      if (!preNoteAllowed(this.preNotes, now).ok) return false;
      this.preNotes = [...this.preNotes, now];
    }
    this.chat = appendChatLine(this.chat, { mine: true, text, at: now });
    quiet(ipc.viewerChat(token, text));
    return true;
  }

  // ---- layout ----

  /** Takes the layout preferences from the viewer defaults. */
  applyLayout(defaults: Record<string, unknown> | null | undefined): void {
    const d = defaults ?? {};
    this.showBackdrop = bool(d.showBackdrop, true);
    this.backdropStrength = level(d.backdropStrength, 100);
    this.backdropTone = level(d.backdropTone, 45);
    this.backdrop = oneOf(BACKDROPS, d.backdrop, 'blur');
    if (typeof d.backdropColor === 'string' && /^#[0-9a-f]{6}$/i.test(d.backdropColor)) this.backdropColor = d.backdropColor;
    this.blurStyle = oneOf(BLUR_STYLES, d.blurStyle, 'deep');
    this.autoHideBar = bool(d.autoHideBar, false);
    this.showStats = bool(d.showStats, true);
    this.statsGraph = bool(d.statsGraph, true);
    this.toolbar = oneOf(TOOLBARS, d.toolbar, 'right');
    const program = this.appMode !== null;
    this.appOnly = program || bool(d.appOnly, false);
    this.appIcon = program || bool(d.appIcon, true);
  }

  async toggleAutoHideBar(): Promise<void> {
    this.autoHideBar = !this.autoHideBar;
    await this.saveLayout({ autoHideBar: this.autoHideBar });
  }

  async setBackdrop(kind: Backdrop, color?: string): Promise<void> {
    this.backdrop = kind;
    if (color !== undefined) this.backdropColor = color;
    await this.saveLayout({ backdrop: this.backdrop, backdropColor: this.backdropColor });
  }

  async setBackdropLevel(field: 'backdropStrength' | 'backdropTone', value: number, save: boolean): Promise<void> {
    this[field] = level(value, this[field]);
    if (save) await this.saveLayout({ [field]: this[field] });
  }

  /** Writes the viewer defaults back with `changes`; failures are ignored. */
  private async saveLayout(changes: Record<string, unknown>): Promise<void> {
    try {
      const settings = (await ipc.getSettings()) as { viewer?: Record<string, unknown> } | null;
      await ipc.setViewerDefaults({ ...(settings?.viewer ?? {}), ...changes });
    } catch {
      // the page keeps its copy
    }
  }

  // Stream and displays
  /** Sets the quality and tells the host; "source" lets the host follow the screens. */
  setQuality(name: string): void {
    this.quality = name;
    quiet(ipc.setStream(this.stream(name), name === 'source'));
  }

  /** Stores the host's displays; a changed smart height under "source" is sent at once. */
  takeDisplays(list: DisplayEntry[]): void {
    const before = this.smartHeight();
    this.displays = list;
    if (this.quality === 'source' && this.smartHeight() !== before) quiet(ipc.setStream(this.stream('source'), true));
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
      if (!this.active || this.quality !== 'source' || this.smartHeight() === this.sourceAsked) return;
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
    if (this.active) this.setQuality(value);
    else this.quality = value;
  }

  /** Follows the saved bitrate cap (called at every window focus). */
  applyBitrateCap(kbps: number | null | undefined): void {
    const cap = typeof kbps === 'number' && Number.isFinite(kbps) ? kbps : null;
    if (cap === this.bitrateCap) return;
    this.bitrateCap = cap;
    if (this.active) quiet(ipc.setStream(this.stream(this.quality), this.quality === 'source'));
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

  private get fitSteps(): number[] {
    const s = typeof screen === 'undefined' ? undefined : screen;
    return fitSteps(this.touch, s ? Math.min(s.width, s.height) : 0);
  }

  /** The larger-screen button: its icon name and text key. */
  get fitButton(): { icon: string; text: string } {
    if (nextFit(this.fitSteps, this.fit) === 0) return { icon: 'mdi:format-font-size-decrease', text: 'mobile.normalScreen' };
    return { icon: 'mdi:format-font-size-increase', text: this.fit !== 0 ? 'mobile.biggerScreen' : 'mobile.bigScreen' };
  }

  stepFit(): void {
    this.fit = nextFit(this.fitSteps, this.fit);
    quiet(ipc.fitScreen(this.fit));
  }

  resetFit(): void {
    if (this.fit === 0) return;
    this.fit = 0;
    quiet(ipc.fitScreen(0));
  }

  get hostHasDeviceScreen(): boolean {
    return this.appMode !== null || hasDeviceScreen(this.hostOs);
  }

  /** Starts responsive mode when it is wanted and the host can do it. */
  askDeviceScreen(): void {
    if (this.deviceAsked || !this.deviceWanted || !this.hostHasDeviceScreen || !this.permissions.control) return;
    this.deviceAsked = true;
    this.deviceSent = null;
    if (this.appMode) program.startAnswerTimer(this);
    this.sendDeviceSize();
    this.watchDeviceSize();
  }

  /** Sends the window's size unless it is empty or was the last one sent. */
  sendDeviceSize(): void {
    if (typeof window === 'undefined') return;
    const width = Math.round(window.innerWidth);
    const height = Math.round(window.innerHeight);
    const size = `${width}x${height}`;
    if (!width || !height || size === this.deviceSent) return;
    this.deviceSent = size;
    quiet(ipc.deviceScreen(width, height));
  }

  /** Installs the page's one resize watcher; it sends only while responsive mode runs. */
  watchDeviceSize(): void {
    if (this.deviceWatched || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
    this.deviceWatched = true;
    const read = (): [number, number] => [Math.round(window.innerWidth), Math.round(window.innerHeight)];
    const report = screenSizeReporter({
      read,
      send: () => {
        if (this.active && this.deviceWanted && this.deviceAsked) this.sendDeviceSize();
      },
      last: () => {
        const parts = this.deviceSent?.split('x').map(Number);
        return parts && parts.length === 2 ? [parts[0], parts[1]] : null;
      }
    });
    window.addEventListener('resize', () => {
      if (this.active && this.deviceWanted && this.deviceAsked) report();
    });
  }

  toggleDeviceScreen(): void {
    if (this.deviceWanted || this.deviceScreen) {
      this.deviceWanted = false;
      this.deviceScreen = false;
      this.hostWindows = null;
      this.deviceSent = null;
      if (this.hostHasDeviceScreen) quiet(ipc.deviceScreen(0, 0));
      return;
    }
    this.deviceWanted = true;
    this.deviceAsked = false;
    this.askDeviceScreen();
  }

  /** Picks how the phone shows the host's screen (touch layout); nothing when unchanged. */
  setPhoneScreen(mode: PhoneScreenMode): void {
    const was = this.phoneScreen;
    if (mode === was) return;
    this.phoneScreen = mode;
    if (was === 'dynamic') {
      this.phoneScale = false;
      this.phoneSeen = false;
      this.phoneTurnSent = null;
      quiet(ipc.viewerPhoneScale(false));
    }
    if (was === 'responsive' && (this.deviceWanted || this.deviceScreen)) {
      const asked = this.deviceAsked;
      this.toggleDeviceScreen();
      this.deviceAsked = asked;
    }
    if (mode === 'responsive') {
      this.deviceWanted = true;
      this.deviceAsked = false;
      this.askDeviceScreen();
    }
    if (mode === 'dynamic') {
      this.phoneScale = true;
      if (this.permissions.control) void this.watchPhoneTurn().then(() => quiet(ipc.viewerPhoneScale(true)));
    }
  }

  /** Reports the phone's orientation now and whenever it turns (only changes are sent). */
  watchPhoneTurn(): Promise<void> {
    if (typeof window === 'undefined') return Promise.resolve();
    this.phoneSeen = true;
    const report = (): Promise<void> => {
      if (!this.phoneSeen) return Promise.resolve();
      const portrait = isPortrait(window.screen?.orientation, window.innerWidth, window.innerHeight);
      if (portrait === this.phoneTurnSent) return Promise.resolve();
      this.phoneTurnSent = portrait;
      return ipc.viewerPhoneTurn(portrait).then(
        () => {},
        () => {}
      );
    };
    if (!this.phoneTurnWatched && typeof window.addEventListener === 'function') {
      this.phoneTurnWatched = true;
      const turned = () => {
        if (this.active) void report();
      };
      window.addEventListener('resize', turned);
      window.screen?.orientation?.addEventListener?.('change', turned);
    }
    return report();
  }

  private takeDeviceScreen(on: boolean): void {
    program.onDeviceScreen(this, on);
    this.refusedWhy = null;
    this.deviceScreen = on;
    if (!on) {
      this.shownApp = null;
      return;
    }
    this.fit = 0;
    const phase = this.appMode?.phase;
    if (this.appOnly && (phase === undefined || phase === 'opening' || phase === 'open')) quiet(ipc.appOnly(true));
    if (this.appMode && this.hostApps === null) this.refreshApps();
    if (phase === 'picking') this.refreshWindows();
  }

  refreshWindows(): void {
    quiet(ipc.listWindows());
  }

  showWindow(id: number): void {
    quiet(ipc.showWindow(id));
  }

  refreshApps(): void {
    this.hostApps = null;
    quiet(ipc.listApps());
  }

  openApp(id: number): void {
    quiet(ipc.openApp(id));
  }

  // Program mode (the phases live in ../program/phases)
  pickProgram(): void {
    program.pickProgram(this);
  }

  cancelPick(): boolean {
    return program.cancelPick(this);
  }

  openProgram(appId: number): void {
    program.openProgram(this, appId);
  }

  openRunning(windowId: number): void {
    program.openRunning(this, windowId);
  }

  retryProgram(): void {
    program.retryProgram(this);
  }

  // Remote actions
  private newManageId(): number {
    this.manageId = this.manageId >= 0xffffffff ? 1 : this.manageId + 1;
    return this.manageId;
  }

  /** Sends an action request; its id, or null when the host does not offer it or input is held. */
  manage(action: string, target: string | null = null, args: string | null = null): number | null {
    if (!this.manageable.includes(action) || this.inputHeld) return null;
    this.manageFailed = null;
    this.manageDone = null;
    const id = this.newManageId();
    this.actionId = id;
    if (action === 'restart') this.restartId = id;
    ipc.viewerManage(id, action, target, args).catch(() => {
      this.manageFailed = 'failed';
    });
    return id;
  }

  /** Asks the host for one of its lists. */
  list(kind: string): void {
    if (!this.manageable.includes(kind)) return;
    this.manageFailed = null;
    this.manageRows = null;
    const id = this.newManageId();
    this.listId = id;
    ipc.viewerManage(id, kind).catch(() => {
      if (this.listId !== id) return;
      this.listId = 0;
      this.manageRows = [];
      this.manageFailed = 'failed';
    });
  }

  get hostListing(): boolean {
    return this.listId !== 0;
  }

  setPrivacy(on: boolean): void {
    if (!this.manageable.includes('privacy') || this.inputHeld) return;
    const id = this.manage('privacy', on ? 'on' : 'off');
    if (id !== null) this.privacyAsk = { id, on };
  }

  /** Lets the host send the wake signal to every MAC address of a device. */
  wakeVia(device: string, macs: string[]): void {
    if (!this.manageable.includes('wake') || this.inputHeld || macs.length === 0) return;
    const ids = macs.map(() => this.newManageId());
    const entry: WakeState = { waiting: ids, sent: false, reason: null };
    this.wakes = { ...this.wakes, [device]: entry };
    setTimeout(() => {
      const now = this.wakes[device];
      if (!now || !ids.some((id) => now.waiting.includes(id))) return;
      this.wakes = { ...this.wakes, [device]: { ...now, waiting: [], reason: now.sent ? now.reason : 'no_answer' } };
    }, WAKE_ANSWER_MS);
    macs.forEach((mac, i) => {
      ipc.viewerManage(ids[i], 'wake', mac).catch(() => this.takeManageDone({ kind: 'manageDone', id: ids[i], ok: false, reason: 'failed' }));
    });
  }

  /** A device's wake state: "sent", "waiting", "failed", or null before any try. */
  wakeState(device: string): 'sent' | 'waiting' | 'failed' | null {
    const w = this.wakes[device];
    if (!w) return null;
    return w.sent ? 'sent' : w.waiting.length > 0 ? 'waiting' : 'failed';
  }

  private takeManageList(event: EventOf<'manageList'>): void {
    if (event.id !== this.listId || this.listId === 0) return;
    this.manageRows = event.rows;
    this.listId = 0;  // the rows are the whole answer: no done follows them
  }

  private takeManageDone(event: EventOf<'manageDone'>): void {
    const { id, ok } = event;
    const reason = event.reason || 'failed';
    for (const [device, w] of Object.entries(this.wakes)) {
      if (!w.waiting.includes(id)) continue;
      this.wakes = {
        ...this.wakes,
        [device]: { waiting: w.waiting.filter((x) => x !== id), sent: w.sent || ok, reason: ok ? w.reason : reason }
      };
      return;
    }
    if (this.listId !== 0 && id === this.listId) {
      if (!ok) this.manageRows = [];
      this.listId = 0;
    }
    if (!ok) {
      this.manageFailed = reason;
      if (id === this.restartId) this.comeBackGrant = null;
    } else if (id === this.actionId) {
      this.manageDone = id;
    }
    if (this.privacyAsk && this.privacyAsk.id === id) {
      if (ok) this.privacyOn = this.privacyAsk.on;
      this.privacyAsk = null;
    }
  }

  // Clipboard files and transfers
  private batchSerial = 0;

  /** Whether a clipboard batch is running. */
  get clipBusy(): boolean {
    return this.clipBatch?.state === 'running';
  }

  onTransfer(event: EventOf<'transfer'>): void {
    const upload = event.upload;
    const same = (t: TransferRow) => t.id === event.id && t.upload === upload;
    const batch = this.clipBatch;
    if (event.state === 'started') {
      if (batch?.state === 'running' && (batch.direction === 'toHost') === upload) {
        const key = transferKey(upload, event.id);
        if (!batch.transfers.includes(key)) this.clipBatch = { ...batch, transfers: [...batch.transfers, key] };
      }
      const row: TransferRow = {
        id: event.id,
        upload,
        name: event.name ?? '',
        size: event.size ?? 0,
        done: 0,
        state: 'running',
        path: null,
        reason: null
      };
      this.transfers = this.transfers.some(same) ? this.transfers.map((t) => (same(t) ? row : t)) : [row, ...this.transfers];
      return;
    }
    if (!this.transfers.some(same)) return;
    this.transfers = this.transfers.map((t) => {
      if (!same(t)) return t;
      if (event.state === 'progress') return event.done === null ? t : { ...t, done: event.done };
      if (event.state === 'finished') return { ...t, state: 'finished', done: t.size, path: event.path };
      if (event.state === 'failed') return { ...t, state: 'failed', reason: event.reason };
      return t;
    });
  }

  onClipOffer(event: EventOf<'clipboardOffer'>): void {
    const files = event.files;
    const offer: ClipOffer = {
      offer: event.offer,
      files,
      skippedDirs: event.skippedDirs > 0,
      truncated: event.truncated,
      promised: event.promised
    };
    this.clipOffer = files.length > 0 ? offer : null;
    const batch = this.clipBatch;
    if (batch && batch.state !== 'running' && (files.length > 0 || batch.direction === 'fromHost')) this.clipBatch = null;
    if (this.getNextOffer !== null && files.length > 0) {
      this.cancelOfferTimer();
      void this.clipGet();
    }
  }

  /** After the copy shortcut went to the host: fetch what it offers next, else the shown offer. */
  copyAndGet(): void {
    this.cancelOfferTimer();
    const shown = this.clipOffer?.offer ?? null;
    this.getNextOffer = setTimeout(() => {
      this.getNextOffer = null;
      if (shown !== null && this.clipOffer?.offer === shown) void this.clipGet();
    }, 2000);
  }

  async clipGet(): Promise<void> {
    const offer = this.clipOffer;
    if (!offer || this.clipBusy || !this.permissions.download || !this.permissions.control) return;
    const total = offer.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
    const batch = this.startBatch('fromHost', total, offer.files.length, offer.offer, null);
    let result: ClipFilesView;
    try {
      result = (await ipc.clipboardOfferGet(offer.offer)) as ClipFilesView;
    } catch {
      result = refused('fromHost', 'closed');
    }
    this.endBatch(batch, result);
  }

  /** Sends the clipboard's files and pastes them on the host. */
  clipPaste(info: ClipFilesInfo): Promise<ClipFilesView> {
    return this.runPaste(info, null, () => ipc.clipboardFilesPaste());
  }

  /** Sends dropped files and pastes them on the host. */
  dropPaste(drop: Drop, info: ClipFilesInfo): Promise<ClipFilesView> {
    return this.runPaste(info, drop, () => ipc.filesPaste(drop.paths));
  }

  private async runPaste(info: ClipFilesInfo, drop: Drop | null, run: () => Promise<unknown>): Promise<ClipFilesView> {
    if (this.clipBusy || this.inputHeld) return refused('toHost', 'busy');
    const batch = this.startBatch('toHost', Number(info.totalBytes) || 0, Number(info.count) || 0, null, drop);
    let result: ClipFilesView;
    try {
      result = (await run()) as ClipFilesView;
    } catch {
      result = refused('toHost', 'closed');
    }
    this.endBatch(batch, result);
    return result;
  }

  clipCancel(): void {
    if (this.clipBusy) quiet(ipc.clipboardFilesCancel());
  }

  clipDismiss(): void {
    if (this.clipBatch) {
      if (!this.clipBusy) this.clipBatch = null;
    } else {
      this.clipOffer = null;
    }
  }

  startBatch(direction: Direction, total: number, files: number, offer: number | null, dropped: Drop | null): ClipBatch {
    const batch: ClipBatch = { serial: ++this.batchSerial, direction, state: 'running', total, files, offer, transfers: [], reason: null, count: 0, paths: [], dropped };
    this.clipBatch = batch;
    return batch;
  }

  endBatch(batch: ClipBatch, result: ClipFilesView): void {
    const current = this.clipBatch;
    if (!current || current.serial !== batch.serial) return;
    if (result.reason === 'cancelled') {
      this.clipBatch = null;
      return;
    }
    this.clipBatch = {
      ...current,
      state: result.ok ? 'done' : 'failed',
      reason: result.ok ? null : (result.reason ?? null),
      count: Number(result.count) || 0,
      paths: Array.isArray(result.paths) ? result.paths : []
    };
    if (result.ok && batch.direction === 'fromHost' && this.clipOffer?.offer === batch.offer) this.clipOffer = null;
  }

  // Video sink
  /** A decoded picture exists (the video view's first paint sets it). */
  picture = $state(false);
  /** Frames painted per second, once a picture exists. */
  videoFps = $state<number | null>(null);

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
    const attempt = this.attempt;
    if (!(await hevcDecodesHere())) return;
    if (attempt === this.attempt && this.active && !this.hevcFailed) quiet(ipc.setVideoCodecs(true));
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
  videoStatsRound(stats: import('./types').VideoStats, visible: boolean): void {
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

const clampU16 = (v: number): number => Math.min(65535, Math.max(0, Math.round(Number.isFinite(v) ? v : 0)));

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

export interface RetryOptions {
  /** The first phase waits for the host to be gone until this time (ms). */
  goneBy: number;
  goneWait?: number;
  gone?: () => Promise<boolean>;
  /** Tries run until this time (ms). */
  until: number;
  /** One try: "again" asks for another, anything else ends the loop. */
  tryOnce: () => Promise<string>;
  /** A try not settled within this many ms calls `giveUp` once. */
  tryWithin?: number;
  giveUp?: () => void;
  retryWait?: number;
}

/** Waits for the host to be gone, then tries until a try settles it or time runs out. */
export async function retryLoop(timer: RetryTimer, o: RetryOptions): Promise<void> {
  while (timer.running && Date.now() < o.goneBy) {
    await timer.sleep(o.goneWait ?? 3000);
    if (!timer.running) return;
    if (o.gone && (await o.gone())) break;
  }
  while (timer.running && Date.now() < o.until) {
    let watch: ReturnType<typeof setTimeout> | null = null;
    if (o.tryWithin !== undefined && o.giveUp) {
      const giveUp = o.giveUp;
      watch = setTimeout(() => {
        watch = null;
        giveUp();
      }, o.tryWithin);
    }
    let answer: string;
    try {
      answer = await o.tryOnce();
    } finally {
      if (watch !== null) clearTimeout(watch);
    }
    if (answer !== 'again' || !timer.running) return;
    await timer.sleep(o.retryWait ?? 5000);
  }
}

/** Sleeps that one `stop` ends at once. */
export class RetryTimer {
  running = false;
  private sleeps = new Map<ReturnType<typeof setTimeout>, () => void>();

  start(): void {
    this.running = true;
  }

  stop(): void {
    this.running = false;
    const pending = [...this.sleeps];
    this.sleeps.clear();
    for (const [timer, resolve] of pending) {
      clearTimeout(timer);
      resolve();
    }
  }

  sleep(ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const timer = setTimeout(() => {
        this.sleeps.delete(timer);
        resolve();
      }, ms);
      this.sleeps.set(timer, resolve);
    });
  }

  get pending(): number {
    return this.sleeps.size;
  }
}

let shared: ViewerSession | null = null;

declare global {
  interface Window {
    /** The page's session, for diagnostics and the test driver. */
    __tlSession?: ViewerSession;
  }
}

/** The page's one session, made at first use. */
export function pageSession(): ViewerSession {
  if (!shared) {
    shared = new ViewerSession();
    if (typeof window !== 'undefined') window.__tlSession = shared;
  }
  return shared;
}
