// The device panel's errand line: every errand of the panel and its tabs goes through `ask`,
// one at a time in the order asked, with the busy key, the error text and the wake offer.
import { errand } from '$lib/ipc';
import { SerialQueue } from '$lib/pagekit';
import { errandErrorKey, failureCode, failureOffersWake, type ErrandAsk, type ErrandReply, type ErrandTransfer } from './errands';

export type Ask = (
  key: string,
  asks: ErrandAsk[],
  install?: string | null,
  transfer?: ErrandTransfer | null
) => Promise<ErrandReply[] | null>;

export class PanelErrands {
  /** What runs (or was asked last while something runs), or null when nothing does. */
  busy = $state<string | null>(null);
  /** The text key of the last failure, or null. */
  errorKey = $state<string | null>(null);
  /** A text set by a tab in place of a failure's text. */
  errorText = $state<string | null>(null);
  wakeOffer = $state(false);

  private queue = new SerialQueue();
  private pending = 0;
  private generation = 0;

  constructor(private readonly deviceId: () => number | string) {}

  readonly ask: Ask = (key, asks, install = null, transfer = null) => {
    this.busy = key;
    this.errorKey = null;
    this.errorText = null;
    this.pending += 1;
    const generation = this.generation;
    const id = this.deviceId();
    return this.queue.run(async () => {
      this.busy = key;
      try {
        const replies = (await errand(id, asks, install, transfer)) as ErrandReply[];
        if (generation !== this.generation) return null;
        this.wakeOffer = false;
        return Array.isArray(replies) ? replies : [];
      } catch (e) {
        const code = failureCode(e);
        if (generation !== this.generation) return null;
        this.wakeOffer = failureOffersWake(code);
        this.errorKey = errandErrorKey(code);
        return null;
      } finally {
        this.pending -= 1;
        if (this.pending === 0) this.busy = null;
      }
    });
  };

  /** Shows a tab's own failure text. */
  fail(text: string): void {
    this.errorKey = null;
    this.errorText = text;
  }

  /** Forgets the error and the wake offer (another device was chosen); answers still on their
   * way for the device before come back as none. */
  reset(): void {
    this.generation += 1;
    this.errorKey = null;
    this.errorText = null;
    this.wakeOffer = false;
  }
}
