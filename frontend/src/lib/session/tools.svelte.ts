// The session's tools and remote actions: the actions the host offers, their answers and the
// host's lists, waking devices through the host, the privacy screen, printing, Ctrl+Alt+Del.
import * as ipc from '../ipc';
import type { ManageRow, WakeState } from '../session-tools/model';
import type { ComeBackGrant, EventOf, PrintResult, ViewerEvent } from './types';

const WAKE_ANSWER_MS = 10000;

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});

/** What the tools store reads of the rest of the session. */
export interface ToolsSession {
  readonly touch: boolean;
  readonly active: boolean;
  readonly inputHeld: boolean;
  /** A failed restart leaves no grant to come back with. */
  comeBackGrant: ComeBackGrant | null;
}

export class ToolsStore {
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

  // ---- printing ----
  printOn = $state(true);
  printAsk = $state<string | null>(null);
  lastPrint = $state<PrintResult | null>(null);

  constructor(private readonly s: ToolsSession) {}

  /** A new dial starts with nothing offered, asked or printed. */
  reset(): void {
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
    this.printOn = true;
    this.lastPrint = null;
    this.printAsk = null;
  }

  take(event: ViewerEvent): void {
    switch (event.kind) {
      case 'manageable':
        this.manageable = event.actions;
        if (this.s.active) this.syncPrinting();
        break;
      case 'manageList':
        this.takeManageList(event);
        break;
      case 'manageDone':
        this.takeManageDone(event);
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
      // told for the host's own screens; the page shows nothing of them
      case 'printing':
      case 'wakeAddresses':
      default:
        break;
    }
  }

  sendCtrlAltDel(): void {
    if (this.s.inputHeld) return;
    quiet(ipc.sendCtrlAltDel());
  }

  // ---- printing ----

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
    if (!this.manageable.includes('print') || this.s.touch) return;
    quiet(ipc.viewerPrinting(this.printOn));
  }

  // ---- remote actions ----

  private newManageId(): number {
    this.manageId = this.manageId >= 0xffffffff ? 1 : this.manageId + 1;
    return this.manageId;
  }

  /** Sends an action request; its id, or null when the host does not offer it or input is held. */
  manage(action: string, target: string | null = null, args: string | null = null): number | null {
    if (!this.manageable.includes(action) || this.s.inputHeld) return null;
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
    if (!this.manageable.includes('privacy') || this.s.inputHeld) return;
    const id = this.manage('privacy', on ? 'on' : 'off');
    if (id !== null) this.privacyAsk = { id, on };
  }

  /** Lets the host send the wake signal to every MAC address of a device. */
  wakeVia(device: string, macs: string[]): void {
    if (!this.manageable.includes('wake') || this.s.inputHeld || macs.length === 0) return;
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
      if (id === this.restartId) this.s.comeBackGrant = null;
    } else if (id === this.actionId) {
      this.manageDone = id;
    }
    if (this.privacyAsk && this.privacyAsk.id === id) {
      if (ok) this.privacyOn = this.privacyAsk.on;
      this.privacyAsk = null;
    }
  }
}
