// Retrying a lost session: a first phase that waits for the host to be gone, then tries until
// one settles it or time runs out; one stop ends every sleep at once.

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
