// The main page's one viewer session. It holds the session's stores, one per concern (stream and
// media, files and clipboard, tools and remote actions, chat, layout and popups, how the host's
// screen is shown), and keeps the connection and the rights itself: it starts and ends sessions,
// hands each event to the store that owns its kind, and brings a session back after a host
// restart or, on touch devices, after the app was in the background. Shown fields are reactive;
// bookkeeping fields are plain.
//
// Every attempt runs under a generation (`attempt`): callbacks and answers of an older
// generation are dropped, and a success that arrives after a newer attempt started closes its
// own session at once.
import { isMobile } from '../device';
import * as ipc from '../ipc';
import { ALL_PERMISSIONS, type Permissions } from '../ipc';
import { FilesStore } from '../session-files/files.svelte';
import { orgOf } from '../teamadmin/team';
import { ChatStore } from './chat.svelte';
import * as comingBack from './comingBack';
import { LayoutStore } from './layout.svelte';
import { MediaStore } from './media.svelte';
import { OWNER } from './owners';
import { RetryTimer } from './retry';
import { ScreenStore } from './screen.svelte';
import { ToolsStore } from './tools.svelte';
import type { ComeBackGrant, PendingReport, ReportPolicy, ResumeKey, ViewerEvent } from './types';

const RESUME_BACK_RECENT_MS = 15000;

/** Reasons after which a lost session is not resumed. */
const FINAL_REASONS = new Set(['host_disconnected', 'viewer_left', 'recording_required', 'replaced', 'program_closed']);

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});
const digitsOf = (id: string): string => id.replace(/\D+/g, '');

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
  connection = $state(0);
  sessionNo = $state(0);
  ends = $state(0);
  relayed = $state(false);
  connectedAt = $state<number | null>(null);
  closedReason = $state<string | null>(null);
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

  // ---- the stores ----
  readonly media: MediaStore;
  readonly files: FilesStore;
  readonly tools: ToolsStore;
  readonly chat: ChatStore;
  readonly layout: LayoutStore;
  readonly screen: ScreenStore;

  constructor(options: ViewerSessionOptions = {}) {
    this.touch = options.touch ?? isMobile;
    this.media = new MediaStore(this);
    this.files = new FilesStore(this);
    this.tools = new ToolsStore(this);
    this.chat = new ChatStore(this);
    this.layout = new LayoutStore(this);
    this.screen = new ScreenStore(this);
  }

  // ---- session ----

  /** Starts a session from the home screen; settles when the attempt ended. */
  async connect(id: string, password: string | null, remember: boolean): Promise<void> {
    const program = this.screen.programNext;
    this.screen.programNext = null;
    if (this.pendingReport) {
      this.reportNudge += 1;
      return;
    }
    if (this.connecting || this.active) return;
    this.screen.appMode =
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

    if (defaults) this.media.takeStreamDefaults(defaults);
    this.resetForOpen(defaults);
    this.media.watchWindowHeight();

    let answer: ipc.Connected;
    try {
      answer = await ipc.connect(
        id,
        password,
        remember,
        this.media.stream(this.media.quality),
        (event) => {
          if (current()) this.onEvent(event as ViewerEvent);
        },
        (frame) => {
          if (current()) this.media.takeFrame(frame);
        },
        (token) => {
          if (current()) this.chat.token = token;
        },
        grant,
        this.screen.appMode !== null,
        this.media.followsScreens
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
    quiet(ipc.setVolume(this.media.volume / 100));
    this.tools.syncPrinting();
  }

  private resetForOpen(defaults: Record<string, unknown> | null): void {
    this.closedReason = null;
    this.connectedAt = null;
    this.reportStarted = null;
    // The server answers {org}: the organisation record, or none outside a team.
    this.reportPolicy = ipc.teamOrg<unknown>().then(
      (answer) => ({ org: orgOf(answer) as Record<string, unknown> | null }),
      () => ({ org: null })
    );
    this.captureAllowed = true;
    this.hostName = '';
    this.hostOs = '';
    this.hostVersion = '';
    this.tools.reset();
    this.screen.reset(defaults);
    this.layout.reset(defaults);
    this.chat.reset();
    this.media.reset(defaults);
    this.files.reset();
    this.awaitingApproval = false;
    this.permissions = { ...ALL_PERMISSIONS };
    this.relayed = false;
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
    this.files.ended();
    this.attempt += 1;
    this.token = null;
    this.active = false;
    this.media.ended();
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

  /** One event of the session's channel, handed to the store that owns its kind. */
  onEvent(event: ViewerEvent): void {
    // kinds of newer hosts have no owner and change nothing
    if (!Object.hasOwn(OWNER, event.kind)) return;
    const owner = OWNER[event.kind];
    if (owner === 'connection') this.take(event);
    else this[owner].take(event);
  }

  /** The connection's and the rights' own events. */
  private take(event: ViewerEvent): void {
    switch (event.kind) {
      case 'awaitingApproval':
        this.awaitingApproval = true;
        break;
      case 'permissions':
        this.permissions = { ...event.permissions };
        this.media.takePermissions(this.permissions);
        this.screen.takePermissions();
        break;
      case 'hello':
        if (this.touch) quiet(ipc.watchTextFocus());
        this.hostName = event.hostName;
        this.reportStarted ??= event.historyStarted;
        this.hostOs = event.os;
        this.hostFingerprint = event.fingerprint;
        this.screen.askDeviceScreen();
        break;
      case 'hostVersion':
        this.hostVersion = event.version;
        break;
      case 'capture':
        this.captureAllowed = event.allowed;
        break;
      case 'reconnectGrant': {
        const partner = this.dialing || this.partnerId;
        this.comeBackGrant = partner
          ? { secret: event.secret, until: Date.now() + event.validSecs * 1000, partner }
          : null;
        break;
      }
      case 'closed':
        this.takeClosed(event.reason);
        break;
      default:
        break;
    }
  }

  private takeClosed(reason: string): void {
    this.media.mic = false;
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

  /** Sends one input event to the host, when control is allowed and input is not held. */
  sendInput(event: unknown): void {
    if (!this.permissions.control || this.inputHeld) return;
    quiet(ipc.sendInput(event));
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
  comeBack(): Promise<void> {
    return comingBack.comeBack(this);
  }

  /** Reconnects a touch-layout session that was lost while the app was away. */
  resume(): Promise<void> {
    return comingBack.resume(this);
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
