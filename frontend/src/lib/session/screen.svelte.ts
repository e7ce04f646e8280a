// How the host's screen is shown: responsive mode (the host's screen sized to this window), the
// phone's dynamic scale, and program mode with the host's windows and programs to pick from
// (program mode's phases live in ../program/phases).
import * as ipc from '../ipc';
import * as program from '../program/phases';
import { hasDeviceScreen, isPortrait, phoneScreenMode, screenSizeReporter, type PhoneScreenMode } from '../viewport';
import type { AppMode, HostWindowRow, ProgramRequest, ViewerEvent } from './types';
import type { ViewerSession } from './viewerSession.svelte';

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});

export class ScreenStore {
  // ---- responsive mode ----
  deviceScreen = $state(false);
  deviceWanted = $state(false);
  deviceAsked = false;
  deviceSent: string | null = null;
  deviceWatched = false;
  phoneScale = $state(false);
  phoneScreen = $state<'none' | 'dynamic' | 'responsive'>('none');
  phoneSeen = false;
  phoneTurnWatched = false;
  /** The orientation last reported to the host (portrait), none since the reporter started. */
  phoneTurnSent: boolean | null = null;
  shownPoints = $state<number | null>(null);
  refusedWhy = $state<string | null>(null);

  // ---- program mode ----
  hostWindows = $state<HostWindowRow[] | null>(null);
  windowPreviews = $state<Record<string, string>>({});
  hostApps = $state<Record<string, any>[] | null>(null);
  appMode = $state<AppMode | null>(null);
  programNext: ProgramRequest | null = null;
  shownApp = $state<{ app: string; title: string; icon: string | null } | null>(null);
  stalledFrom: string | null = 'finding';

  constructor(private readonly s: ViewerSession) {}

  /** A new dial: responsive mode as the defaults (or program mode) want it, nothing shown yet. */
  reset(defaults: Record<string, unknown> | null): void {
    const responsive = defaults?.responsive === true;
    const touch = this.s.touch;
    this.phoneScreen = touch ? phoneScreenMode(responsive, defaults?.phoneScale as boolean | null | undefined) : 'none';
    this.deviceWanted = this.appMode !== null || (touch ? this.phoneScreen === 'responsive' : responsive);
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
  }

  /** The rights changed: responsive mode and the phone's scale may start now. */
  takePermissions(): void {
    this.askDeviceScreen();
    if (this.s.permissions.control && this.phoneScale) void this.watchPhoneTurn().then(() => quiet(ipc.viewerPhoneScale(true)));
  }

  take(event: ViewerEvent): void {
    switch (event.kind) {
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
        this.shownApp = this.deviceScreen ? { app: event.app, title: event.title, icon: event.icon } : null;
        program.onShownApp(this.s, event.icon);
        break;
      case 'apps':
        this.hostApps = event.apps;
        program.onApps(this.s, event.apps);
        break;
      case 'shownClosed':
        if (this.appMode?.phase === 'open') {
          this.s.closedReason = 'program_closed';
          if (this.s.token !== null) quiet(ipc.disconnect(this.s.token));
        }
        break;
      default:
        break;
    }
  }

  get hostHasDeviceScreen(): boolean {
    return this.appMode !== null || hasDeviceScreen(this.s.hostOs);
  }

  /** Starts responsive mode when it is wanted and the host can do it. */
  askDeviceScreen(): void {
    if (this.deviceAsked || !this.deviceWanted || !this.hostHasDeviceScreen || !this.s.permissions.control) return;
    this.deviceAsked = true;
    this.deviceSent = null;
    if (this.appMode) program.startAnswerTimer(this.s);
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
        if (this.s.active && this.deviceWanted && this.deviceAsked) this.sendDeviceSize();
      },
      last: () => {
        const parts = this.deviceSent?.split('x').map(Number);
        return parts && parts.length === 2 ? [parts[0], parts[1]] : null;
      }
    });
    window.addEventListener('resize', () => {
      if (this.s.active && this.deviceWanted && this.deviceAsked) report();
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
      if (this.s.permissions.control) void this.watchPhoneTurn().then(() => quiet(ipc.viewerPhoneScale(true)));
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
        if (this.s.active) void report();
      };
      window.addEventListener('resize', turned);
      window.screen?.orientation?.addEventListener?.('change', turned);
    }
    return report();
  }

  private takeDeviceScreen(on: boolean): void {
    program.onDeviceScreen(this.s, on);
    this.refusedWhy = null;
    this.deviceScreen = on;
    if (!on) {
      this.shownApp = null;
      return;
    }
    this.s.layout.fit = 0;
    const phase = this.appMode?.phase;
    if (this.s.layout.appOnly && (phase === undefined || phase === 'opening' || phase === 'open')) quiet(ipc.appOnly(true));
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

  // ---- program mode ----

  pickProgram(): void {
    program.pickProgram(this.s);
  }

  cancelPick(): boolean {
    return program.cancelPick(this.s);
  }

  openProgram(appId: number): void {
    program.openProgram(this.s, appId);
  }

  openRunning(windowId: number): void {
    program.openRunning(this.s, windowId);
  }

  retryProgram(): void {
    program.retryProgram(this.s);
  }
}
