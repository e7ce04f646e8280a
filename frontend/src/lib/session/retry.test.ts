import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RetryTimer } from './retry';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('retry timer', () => {
  it('a retry timer ends all sleeps when stopped', async () => {
    const t = new RetryTimer();
    t.start();
    const woke: number[] = [];
    void t.sleep(1000).then(() => woke.push(1));
    void t.sleep(9000).then(() => woke.push(9));
    await vi.advanceTimersByTimeAsync(1000);
    expect([woke, t.pending]).toEqual([[1], 1]);
    t.stop();
    await flush();
    expect([woke, t.pending, t.running]).toEqual([[1, 9], 0, false]);
  });
});
