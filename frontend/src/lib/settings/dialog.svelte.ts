// The settings dialog's state: its one load, the team lookup, the host status that locks it, the
// section shown, the error line, the saved marker and the microphone test.
import { hostStatusOf, statusId, type HostStatus } from '$lib/home/hostStatus';
import * as ipc from '$lib/ipc';
import { SubscriptionBag } from '$lib/pagekit';
import type { SettingsTab } from '$lib/windows';
import type { ViewerDefaults } from './defaults';
import { errorCode } from './helpers';
import { chooseSection, navGroups, type NavGroup } from './nav';

/** The answer of `get_settings`, as far as the sections read it. */
export interface SettingsView {
  unattended?: boolean;
  passwordOnly?: boolean;
  micDevice?: string | null;
  speakerDevice?: string | null;
  acceptIncoming?: boolean;
  allowCapture?: boolean;
  allowPrivacy?: boolean;
  sessionGlow?: boolean;
  closeToTray?: boolean;
  sendDiagnostics?: boolean;
  ringOnRequest?: boolean;
  callSounds?: boolean;
  dialTones?: boolean;
  sessionSounds?: boolean;
  incomingTone?: string;
  outgoingTone?: string;
  soundVolume?: number;
  shareHistory?: boolean;
  viewer?: Record<string, unknown>;
}

export interface Loaded {
  settings: SettingsView;
  account: unknown;
  /** Null when it could not be read: the switch is then disabled. */
  autostart: boolean | null;
  inputs: string[];
  outputs: string[];
}

export interface TeamRecord {
  book: unknown;
  org: { role?: string } & Record<string, unknown>;
}

export const SAVED_MS = 2000;

/** The organisation record of an answer: its field `org`, or the answer itself. */
function orgRecord(answer: unknown): TeamRecord['org'] | null {
  if (answer === null || typeof answer !== 'object') return null;
  const inner = (answer as { org?: unknown }).org;
  return (inner !== null && typeof inner === 'object' ? inner : answer) as TeamRecord['org'];
}

const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((n): n is string => typeof n === 'string') : []);

export class SettingsDialogState {
  loaded = $state<Loaded | null>(null);
  team = $state<TeamRecord | null>(null);
  teamChecked = $state(false);
  section = $state<SettingsTab | null>(null);
  status = $state<HostStatus | null>(null);
  hostId = $state<string | null>(null);
  /** The code of a failed load, shown instead of the dialog. */
  loadError = $state<string | null>(null);
  /** The error line above the sections (unattended password and password-only failures). */
  error = $state<string | null>(null);
  saved = $state(false);
  micLevel = $state(0);
  micFailed = $state(false);
  narrow = $state(false);
  /** The viewer defaults as the connection section edits them, sent whole after each change. */
  viewer = $state.raw<ViewerDefaults>({});

  readonly touch: boolean;
  private bag = new SubscriptionBag();
  private savedTimer: ReturnType<typeof setTimeout> | null = null;
  private micOn = false;
  private closed = false;

  constructor(touch: boolean, start: SettingsTab | null) {
    this.touch = touch;
    this.section = start ?? (touch ? null : 'general');
  }

  get locked(): boolean {
    return this.status?.kind === 'inSession';
  }

  get groups(): NavGroup[] {
    return navGroups(this.team !== null, this.touch);
  }

  /** Re-checks the chosen section against the items shown; run whenever they may change. */
  settle(): void {
    const items = this.groups.flatMap((g) => g.items);
    const next = chooseSection(this.section, items, this.teamChecked, this.narrow);
    if (next !== this.section) this.section = next;
  }

  choose(section: SettingsTab | null): void {
    this.section = section;
    this.settle();
  }

  /** The one load; `onready` follows it, with data or an error. */
  async load(onready: () => void): Promise<void> {
    const soft = <T>(p: Promise<T>, fallback: T) => p.catch(() => fallback);
    const [settings, account, autostart, inputs, outputs] = await Promise.allSettled([
      ipc.getSettings(),
      ipc.accountInfo(),
      soft(ipc.getAutostart(), false),
      soft(ipc.audioInputs(), []),
      soft(ipc.audioOutputs(), [])
    ]);
    if (this.closed) return;
    if (settings.status === 'rejected') this.loadError = errorCode(settings.reason);
    else if (account.status === 'rejected') this.loadError = errorCode(account.reason);
    else {
      const value = (r: PromiseSettledResult<unknown>) => (r.status === 'fulfilled' ? r.value : null);
      const auto = value(autostart);
      this.loaded = {
        settings: (settings.value ?? {}) as SettingsView,
        account: account.value,
        autostart: typeof auto === 'boolean' ? auto : null,
        inputs: names(value(inputs)),
        outputs: names(value(outputs))
      };
      const viewer = this.loaded.settings.viewer;
      this.viewer = viewer && typeof viewer === 'object' ? { ...viewer } : {};
    }
    onready();
  }

  /** The organisation and its address book; a team record only for owners and admins. */
  async lookupTeam(): Promise<void> {
    try {
      const [answer, book] = await Promise.all([ipc.teamOrg<unknown>(), ipc.teamBook()]);
      const org = orgRecord(answer);
      const role = org?.role;
      if (!this.closed && org && (role === 'owner' || role === 'admin')) this.team = { book, org };
    } catch {
      // no team group
    }
    if (this.closed) return;
    this.teamChecked = true;
    this.settle();
  }

  watch(): void {
    this.bag.add(
      ipc.watchHostStatus(
        (s) => {
          const status = hostStatusOf(s);
          if (!status) return;
          this.status = status;
          this.hostId = statusId(status) ?? this.hostId;
        },
        (info) => {
          if (typeof info.id === 'string' && info.id !== '') this.hostId = info.id;
        }
      )
    );
  }

  /** A subscription released when the dialog goes. */
  keep(pending: Promise<() => void>): void {
    this.bag.add(pending);
  }

  /** The microphone test while the dialog is open on a desktop. */
  startMicTest(): void {
    this.micOn = true;
    this.bag.add(ipc.onMicLevel((level) => (this.micLevel = typeof level === 'number' ? level : 0)));
    ipc.micTest(true).catch(() => (this.micFailed = true));
  }

  /** Merges `changes` into the viewer defaults and, unless `send` is false, sends them whole. */
  updateViewer(changes: ViewerDefaults, send = true): void {
    this.viewer = { ...this.viewer, ...changes };
    if (send) ipc.setViewerDefaults(this.viewer).catch(() => {});
  }

  fail(e: unknown): void {
    this.error = errorCode(e);
  }

  markSaved(): void {
    this.saved = true;
    if (this.savedTimer !== null) clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => {
      this.saved = false;
      this.savedTimer = null;
    }, SAVED_MS);
  }

  close(): void {
    this.closed = true;
    this.bag.close();
    if (this.savedTimer !== null) clearTimeout(this.savedTimer);
    if (this.micOn) ipc.micTest(false).catch(() => {});
    this.micOn = false;
  }
}
