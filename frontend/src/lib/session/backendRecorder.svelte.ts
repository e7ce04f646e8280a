// A recorder with the surface of a MediaRecorder whose recording the backend writes itself: the
// page only starts it, pauses and resumes it, and stops it. It never raises data events.
import type { RecorderState } from './recordingPolicy';

export interface RecorderCommands {
  /** Lets the backend's recorder write into the recording `id`. */
  start: (id: string) => Promise<unknown>;
  pause: (paused: boolean) => Promise<unknown>;
}

export class BackendRecorder {
  state = $state<RecorderState>('inactive');
  onstop: (() => void) | null = null;
  onerror: ((error: unknown) => void) | null = null;
  ondataavailable: ((data: Blob) => void) | null = null;
  /** Settles once `onstop` has run. */
  readonly stopped: Promise<void>;
  /** The start call, once started. */
  started: Promise<unknown> = Promise.resolve();
  private settleStopped: () => void = () => {};

  constructor(
    readonly id: string,
    private readonly commands: RecorderCommands
  ) {
    this.stopped = new Promise((resolve) => (this.settleStopped = resolve));
  }

  /** The timeslice is taken for the surface's sake; the backend cuts nothing. */
  start(_timeslice?: number): void {
    if (this.state !== 'inactive') return;
    this.state = 'recording';
    this.started = this.commands.start(this.id).catch((e) => {
      this.onerror?.(e);
      this.stop();
    });
  }

  pause(): void {
    if (this.state !== 'recording') return;
    this.state = 'paused';
    void this.commands.pause(true).catch(() => {});
  }

  resume(): void {
    if (this.state !== 'paused') return;
    this.state = 'recording';
    void this.commands.pause(false).catch(() => {});
  }

  stop(): void {
    if (this.state === 'inactive') return;
    this.state = 'inactive';
    void this.started.then(() => {
      this.onstop?.();
      this.settleStopped();
    });
  }
}
