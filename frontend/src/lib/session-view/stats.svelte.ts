// What the statistics show: the rates (changing at most once a second), the incoming-rate graph's
// samples, the picture's size and the connected time.
import { durationText } from './format';

export const RATE_HOLD_MS = 1000;
export const GRAPH_SAMPLES = 61;

export class StatsFeed {
  /** The rates as shown. */
  shown = $state<{ receivedKbps: number; sentKbps: number } | null>(null);
  samples = $state<number[]>([]);
  /** The picture canvas's size while a picture exists. */
  resolution = $state<{ width: number; height: number } | null>(null);
  now = $state(Date.now());
  /** When the session closed (wall-clock ms): its connected time stops there. Null while it runs. */
  endedAt = $state<number | null>(null);
  /** How long the graph takes to slide one step after the last sample (the time since the one before). */
  slideMs = 250;
  private lastSample = 0;
  private lastShown = 0;
  private pending: { receivedKbps: number; sentKbps: number } | null = null;
  private holdTimer: ReturnType<typeof setTimeout> | null = null;
  private clock: ReturnType<typeof setInterval> | null = null;

  start(): void {
    this.clock ??= setInterval(() => (this.now = Date.now()), 1000);
  }

  /** One `throughput` event, or null when the session has none. */
  take(tp: { receivedKbps: number; sentKbps: number } | null): void {
    if (tp === null) {
      this.samples = [];
      this.lastSample = 0;
      this.pending = null;
      this.shown = null;
      return;
    }
    if (this.samples.length > 0 || tp.receivedKbps > 0) {
      const at = Date.now();
      this.slideMs = this.lastSample ? Math.min(2000, Math.max(100, at - this.lastSample)) : 250;
      this.lastSample = at;
      this.samples = [...this.samples, tp.receivedKbps].slice(-GRAPH_SAMPLES);
    }
    const wait = this.lastShown + RATE_HOLD_MS - Date.now();
    if (wait <= 0) {
      this.show(tp);
      return;
    }
    this.pending = tp;
    this.holdTimer ??= setTimeout(() => {
      this.holdTimer = null;
      if (this.pending) this.show(this.pending);
    }, wait);
  }

  /** The connected time since `since` (wall-clock ms), up to the close once the session closed. */
  connectedFor(since: number | null): string | null {
    if (since === null) return null;
    const until = this.endedAt ?? this.now;
    return durationText((Math.max(until, since) - since) / 1000);
  }

  stop(): void {
    if (this.holdTimer !== null) clearTimeout(this.holdTimer);
    if (this.clock !== null) clearInterval(this.clock);
    this.holdTimer = null;
    this.clock = null;
  }

  private show(tp: { receivedKbps: number; sentKbps: number }): void {
    this.pending = null;
    this.shown = tp;
    this.lastShown = Date.now();
  }
}
