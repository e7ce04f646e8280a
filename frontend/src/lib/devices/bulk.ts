// One errand job run on several devices: a few at a time, each device on its own, with one
// wake-up and a second try for devices that could not be reached.
import type { ErrandReply } from './errands';

export type JobStatus = 'waiting' | 'waking' | 'working' | 'done' | 'failed' | 'stopped' | 'skipped';

export interface JobRow<D> {
  device: D;
  status: JobStatus;
  detail: string;
}

/** Failures that a device gives when it is asleep or off the network. */
export const UNREACHABLE_CODES: ReadonlySet<string> = new Set(['host_offline', 'p2p_failed', 'connection_lost', 'timeout']);
export const JOB_WORKERS = 4;
export const WAKE_WAIT_MS = 60_000;

/** Thrown (as a plain text) by a device's action when it failed. */
export type Failure = string;

/**
 * The outcome of one device's errand: the reason of a failed `done`, else the keys of the rows
 * not "ok", else the reason of the first `done` that has one (or "").
 */
export function errandOutcome(replies: readonly ErrandReply[]): { ok: true; result: string } | { ok: false; failure: string } {
  for (const r of replies) if (r.kind === 'done' && !r.ok) return { ok: false, failure: r.reason };
  for (const r of replies) {
    if (r.kind !== 'rows') continue;
    const bad = r.rows.filter((row) => row.detail !== 'ok');
    if (bad.length > 0) return { ok: false, failure: bad.map((row) => row.key).join(', ') };
  }
  for (const r of replies) if (r.kind === 'done' && r.reason) return { ok: true, result: r.reason };
  return { ok: true, result: '' };
}

export interface JobWork<D> {
  /** Runs the job on one device: resolves with the result, rejects with the failure text. */
  action: (device: D) => Promise<string>;
  /** Sends the wake signal: true when it was sent. */
  wake: (device: D) => Promise<boolean>;
  wakeable: (device: D) => boolean;
  wait: (ms: number) => Promise<void>;
  stopped: () => boolean;
}

const failureText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

async function attempt<D>(row: JobRow<D>, work: JobWork<D>): Promise<{ ok: boolean; text: string }> {
  row.status = 'working';
  try {
    return { ok: true, text: await work.action(row.device) };
  } catch (e) {
    return { ok: false, text: failureText(e) };
  }
}

async function runOne<D>(row: JobRow<D>, work: JobWork<D>): Promise<void> {
  if (work.stopped()) {
    row.status = 'stopped';
    return;
  }
  let outcome = await attempt(row, work);
  if (!outcome.ok && UNREACHABLE_CODES.has(outcome.text) && work.wakeable(row.device)) {
    row.status = 'waking';
    let sent = false;
    try {
      sent = await work.wake(row.device);
    } catch {
      sent = false;
    }
    if (sent) await work.wait(WAKE_WAIT_MS);
    outcome = await attempt(row, work);
  }
  row.status = outcome.ok ? 'done' : 'failed';
  row.detail = outcome.text;
}

/** Runs the job on the rows still waiting, at most four at a time; resolves when all ended. */
export async function runJob<D>(rows: JobRow<D>[], work: JobWork<D>): Promise<void> {
  const queue = rows.filter((r) => r.status === 'waiting');
  const worker = async () => {
    for (let row = queue.shift(); row; row = queue.shift()) await runOne(row, work);
  };
  await Promise.all(Array.from({ length: Math.min(JOB_WORKERS, queue.length) }, worker));
}
