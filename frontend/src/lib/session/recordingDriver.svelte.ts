// The session view's recording: for every connection of the session it asks the backend for the
// team's policy, holds the user's input (on the page and in the backend) until the policy is
// known and while a required recording does not run, starts and stops recordings that the
// backend writes, keeps them alive, pauses them while the connection comes back, starts a new one
// when the backend splits the file, and ends the session when a required recording cannot run.
// Made while the session view is made; its effects end with the view.
import { untrack } from 'svelte';
import * as ipc from '../ipc';
import { BackendRecorder } from './backendRecorder.svelte';
import {
  inputHoldWanted,
  mayStartRecording,
  mayStopRecording,
  pausingAction,
  queryRecordingPolicy,
  recordingElapsed,
  requiredAction
} from './recordingPolicy';
import type { ViewerSession } from './viewerSession.svelte';

export const KEEP_ALIVE_MS = 1000;
export const TIMESLICE_MS = 1000;
const THUMBNAIL_QUALITY = 0.7;

export interface RecordingDriverOptions {
  /** Leaves the session as the view does (held keys released, full screen left). */
  leave: () => Promise<void>;
  /** The video canvas, or null while there is none. */
  canvas?: () => HTMLCanvasElement | null;
  /** Shows a text in the session view's notice. */
  notice?: (key: string) => void;
  /** Shows the saved notice for a recording at `path`, with a thumbnail when there is one. */
  saved?: (path: string, thumbnail: Blob | null) => void;
}

/** What one recording has gone through; the first failure is shown once. */
interface Run {
  failed: boolean;
  chunkFailed: boolean;
  stopped: boolean;
  shown: boolean;
}

export class RecordingDriver {
  /** The policy of the last answer ("off", "optional", "required" or null). */
  policy = $state<string | null>(null);
  /** The connection the policy is known for; -1 before any. */
  policyConnection = $state(-1);
  /** Unix seconds when the query for the current connection began, and the accepted answer's account and team. */
  policyTime = 0;
  policyAccount: string | null = null;
  policyTeam: number | null = null;
  /** The running recorder, or null. */
  recorder = $state<BackendRecorder | null>(null);
  /** Date.now() when the running recorder started. */
  since = $state<number | null>(null);
  /** A clock for the elapsed time, refreshed every second. */
  now = $state(Date.now());
  requiredTried = $state(false);
  requiredRan = $state(false);
  /** A split recording is between its stop and the start of the next one. */
  splitting = $state(false);

  /** Settles once the last stop has finished; a start waits for it. */
  private stopChain: Promise<unknown> = Promise.resolve();
  private starting = false;
  private alive = true;
  private keepAlive: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly session: ViewerSession,
    private readonly options: RecordingDriverOptions
  ) {
    $effect(() => {
      const connection = session.connection;
      untrack(() => void this.learn(connection));
    });
    $effect(() => {
      const held = inputHoldWanted(this.known, this.policy, this.running);
      untrack(() => {
        session.inputHeld = held;
        void ipc.viewerHold(held).catch(() => {});
      });
    });
    $effect(() => {
      const action = requiredAction({
        policy: this.policy,
        picture: session.media.picture,
        captureAllowed: session.captureAllowed,
        closed: session.closedReason !== null || !session.active,
        tried: this.requiredTried,
        running: this.running,
        ran: this.requiredRan
      });
      // A start waits for the policy of the current connection (a reconnect asks again).
      const known = this.known;
      untrack(() => {
        if (action === 'start' && known) void this.startRequired();
        else if (action === 'end') this.endForRequiredRecording();
      });
    });
    $effect(() => {
      const recorder = this.recorder;
      const action = pausingAction(this.known, this.policy, session.reconnecting, recorder?.state ?? 'inactive');
      if (recorder && action) untrack(() => recorder[action]());
    });
    $effect(() => {
      if (!session.captureAllowed || session.closedReason !== null) untrack(() => this.stopRecorder());
    });
    $effect(() => {
      const clock = setInterval(() => (this.now = Date.now()), 1000);
      let unlisten: (() => void) | null = null;
      let gone = false;
      void ipc
        .onRecordingSplit((id) => this.split(String(id)))
        .then((u) => (gone ? u() : (unlisten = u)))
        .catch(() => {});
      return () => {
        gone = true;
        this.alive = false;
        clearInterval(clock);
        unlisten?.();
        this.stopRecorder();
      };
    });
  }

  /** Whether the policy is known for the session's current connection. */
  get known(): boolean {
    return this.policyConnection === this.session.connection;
  }

  /** A recording runs; across a split it counts as running, so a required one does not end the session. */
  get running(): boolean {
    return this.recorder !== null || this.splitting;
  }

  /** The time the running recording has run, as "m:ss". */
  get elapsed(): string {
    return this.since === null ? '0:00' : recordingElapsed(this.now - this.since);
  }

  get mayStart(): boolean {
    return mayStartRecording(this.policy, this.known);
  }

  get mayStop(): boolean {
    return mayStopRecording(this.policy);
  }

  private async learn(connection: number): Promise<void> {
    const time = Math.floor(Date.now() / 1000);
    let account: string | null = null;
    let team: number | null = null;
    const ask = async () => {
      const answer = (await ipc.recordingPolicy()) as Record<string, unknown> | null;
      account = typeof answer?.account === 'string' ? answer.account : null;
      team = typeof answer?.teamId === 'number' ? answer.teamId : null;
      return answer;
    };
    const result = await queryRecordingPolicy(ask, () => this.alive && this.session.connection === connection);
    if (result.state === 'gone') return;
    this.policy = result.policy;
    if (result.state === 'known') {
      this.policyTime = time;
      this.policyAccount = account;
      this.policyTeam = team;
      this.policyConnection = connection;
    } else {
      this.endForRequiredRecording();
    }
  }

  /** Ends the session with "recording_required", unless it has already closed. */
  endForRequiredRecording(): void {
    if (this.session.closedReason !== null) return;
    this.session.closedReason = 'recording_required';
    void this.options.leave();
  }

  private async startRequired(): Promise<void> {
    this.requiredTried = true;
    await this.toggleRecording();
    if (this.recorder) this.requiredRan = true;
    else this.endForRequiredRecording();
  }

  stopRecorder(): void {
    if (this.recorder && this.recorder.state !== 'inactive') this.recorder.stop();
  }

  /** The record tile and menu entry: stops a running recording (when allowed) or starts one. */
  async toggleRecording(): Promise<void> {
    if (this.recorder) {
      if (this.mayStop) this.stopRecorder();
      return;
    }
    const session = this.session;
    const canvas = () => this.options.canvas?.() ?? null;
    if (!this.mayStart || this.starting || !canvas() || !session.media.picture || !session.captureAllowed) return;
    this.starting = true;
    try {
      await this.stopChain;
      await this.start(crypto.randomUUID());
    } finally {
      this.starting = false;
    }
  }

  private async start(id: string): Promise<void> {
    const session = this.session;
    const run: Run = { failed: false, chunkFailed: false, stopped: false, shown: false };
    const fail = () => {
      if (run.shown) return;
      run.shown = true;
      this.options.notice?.('errors.unknown');
    };
    let path: unknown;
    try {
      path = await ipc.recordingStart(id, 'mp4', session.partnerId, {
        at: this.policyTime,
        account: this.policyAccount,
        team: this.policyTeam
      });
    } catch {
      fail();
      return;
    }
    if (path === null || path === undefined) return;
    try {
      await ipc.recordingConfirm(id);
    } catch {
      this.stopChain = ipc.recordingStop(id, false).catch(() => {});
      fail();
      return;
    }
    if (!this.options.canvas?.() || !session.captureAllowed || session.closedReason !== null || !this.alive) {
      void ipc.recordingStop(id, false).catch(() => {});
      return;
    }

    const recorder = new BackendRecorder(id, { start: ipc.recordingStream, pause: ipc.recordingStreamPause });
    // The backend writes the file; chunks would only come from a recorder of the page.
    let writes: Promise<unknown> = Promise.resolve();
    recorder.ondataavailable = (data) => {
      if (data.size === 0 || run.chunkFailed) return;
      writes = writes.then(async () => {
        if (run.chunkFailed) return;
        try {
          await ipc.recordingChunk(id, await data.arrayBuffer());
        } catch {
          run.chunkFailed = true;
          fail();
          recorder.stop();
        }
      });
    };
    recorder.onerror = () => {
      if (run.failed || run.chunkFailed) return;
      run.failed = true;
      fail();
    };
    recorder.onstop = () => {
      run.stopped = true;
      if (this.recorder === recorder) {
        this.recorder = null;
        this.since = null;
      }
      const shot = this.thumbnail();
      this.stopChain = writes
        .then(() => ipc.recordingStop(id, run.chunkFailed || run.failed))
        .then(
          async (kept) => {
            if (kept === true && !run.chunkFailed && !run.failed) this.options.saved?.(String(path), await shot);
          },
          (e: unknown) => {
            // A recording the backend had already closed was told about by its keep-alive.
            if (!run.chunkFailed && !run.failed && !String(e).includes('recording_closed')) fail();
          }
        )
        .finally(() => this.clearKeepAlive());
    };

    try {
      recorder.start(TIMESLICE_MS);
    } catch {
      void ipc.recordingStop(id, false).catch(() => {});
      fail();
      return;
    }

    let waiting = false;
    this.clearKeepAlive();
    this.keepAlive = setInterval(() => {
      if (waiting) return;
      waiting = true;
      void ipc
        .recordingAlive(id)
        .catch((e: unknown) => {
          if (String(e instanceof Error ? e.message : e).includes('recording_closed') && !run.failed && !run.stopped) {
            run.failed = true;
            fail();
            recorder.stop();
          }
        })
        .finally(() => (waiting = false));
    }, KEEP_ALIVE_MS);

    this.recorder = recorder;
    this.since = Date.now();
  }

  /** The canvas as it is now, as a JPEG, or null. */
  private thumbnail(): Promise<Blob | null> {
    const canvas = this.options.canvas?.();
    if (!canvas || !canvas.width) return Promise.resolve(null);
    return new Promise((resolve) => {
      try {
        canvas.toBlob((b) => resolve(b), 'image/jpeg', THUMBNAIL_QUALITY);
      } catch {
        resolve(null);
      }
    });
  }

  private clearKeepAlive(): void {
    if (this.keepAlive !== null) clearInterval(this.keepAlive);
    this.keepAlive = null;
  }

  /** The backend closed the recording's file at a size limit: a new recording goes on in a new file. */
  private split(id: string): void {
    const recorder = this.recorder;
    if (!recorder || recorder.id !== id || recorder.state === 'inactive') return;
    this.splitting = true;
    recorder.stop();
    void recorder.stopped
      .then(() => this.stopChain)
      .then(async () => {
        if (this.alive && !this.recorder && this.session.closedReason === null) await this.toggleRecording();
      })
      .finally(() => (this.splitting = false));
  }
}
