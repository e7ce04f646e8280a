import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import commandRows from './commands.json';
import { FakeBridge } from './testing/fakeBridge';
import {
  audioInputs,
  COMMANDS,
  connect,
  getSettings,
  InvokeTimeout,
  openSitePage,
  parseVideoFrame,
  pullVideo,
  recordingStart,
  served,
  shareByEmail,
  splitVideoFrames,
  supportInfo,
  takeDeepLink,
  takeProgramLink,
  timeoutOf,
  viewerNote,
  watchHostStatus,
  type VideoFrame
} from './ipc';

let fake: FakeBridge;

beforeEach(() => {
  fake = new FakeBridge();
  vi.stubGlobal('window', { __TESSALINE__: fake });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** One length-prefixed frame record. */
function record(seq: number, { flags = 0, ts = 0, data = [] as number[], len }: { flags?: number; ts?: number; data?: number[]; len?: number } = {}) {
  const body = new Uint8Array(9 + data.length);
  const dv = new DataView(body.buffer);
  body[0] = flags;
  dv.setUint32(1, ts, true);
  dv.setUint32(5, seq >>> 0, true);
  body.set(data, 9);
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, len ?? body.length, true);
  out.set(body, 4);
  return out;
}

const join = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

describe('splitVideoFrames', () => {
  const eight = join(new Uint8Array([8, 0, 0, 0]), new Uint8Array(8));
  it.each([
    ['one 9-byte record', record(1), 1],
    ['two records', join(record(1, { flags: 1, data: [7, 7] }), record(2)), 2],
    ['an 8-byte record', join(record(1), eight), null],
    ['flags 2 in the second record', join(record(1, { flags: 1 }), record(2, { flags: 2 })), null],
    ['a length past the end', record(1, { len: 20 }), null],
    ['three stray bytes after a record', join(record(1), new Uint8Array(3)), null],
    ['no record', new Uint8Array(0), null],
    ['no bytes', null, null]
  ])('%s', (_name, bytes, count) => {
    const out = splitVideoFrames(bytes);
    if (count === null) expect(out).toBeNull();
    else expect(out).toHaveLength(count);
  });

  it('parses keyframe, timestamp and picture bytes', () => {
    const [rec] = splitVideoFrames(record(3, { flags: 1, ts: 0xfffffffe, data: [1, 2, 3] }))!;
    const f = parseVideoFrame(rec);
    expect(f.keyframe).toBe(true);
    expect(f.timestampMs).toBe(0xfffffffe);
    expect([...f.data]).toEqual([1, 2, 3]);
  });
});

/** A pull backend the test feeds answer by answer; pulls wait until fed. */
function pullScript() {
  const queue: Array<() => unknown> = [];
  let waiter: (() => void) | null = null;
  const seqs: number[] = [];
  fake.on('viewer_video_pull', async (args) => {
    seqs.push(args.seq);
    while (queue.length === 0) await new Promise<void>((r) => (waiter = r));
    return queue.shift()!();
  });
  return {
    seqs,
    feed(answer: Uint8Array | string) {
      queue.push(typeof answer === 'string' ? () => Promise.reject(answer) : () => answer.slice().buffer);
      const w = waiter;
      waiter = null;
      w?.();
    }
  };
}

describe('pullVideo', () => {
  it('drops records after a gap until the backend says no keyframe is coming, asking on its schedule', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const t0 = Date.now();
    const asks: number[] = [];
    const keyAnswers = [true, true, false, true];
    fake.on('viewer_video_keyframe', () => {
      asks.push(Date.now() - t0);
      return keyAnswers.shift();
    });
    const script = pullScript();
    const frames: VideoFrame[] = [];
    const done = pullVideo(42, (f) => frames.push(f));

    script.feed(join(record(5, { flags: 1, ts: 5 }), record(7, { ts: 7 })));
    await vi.advanceTimersByTimeAsync(0);
    expect(frames.map((f) => f.timestampMs)).toEqual([5]);
    expect(asks).toEqual([0]); // the first ask of a session goes out at once

    script.feed(record(8, { ts: 8 }));
    await vi.advanceTimersByTimeAsync(999);
    expect(asks).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asks).toEqual([0, 1000]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(asks).toEqual([0, 1000, 2000]); // answered false: waiting ends
    expect(frames.map((f) => f.timestampMs)).toEqual([5]);

    script.feed(record(9, { ts: 9 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(frames.map((f) => f.timestampMs)).toEqual([5, 9]);

    // A second gap 100 ms after the last ask: the next ask comes 500 ms after that ask.
    await vi.advanceTimersByTimeAsync(100);
    script.feed(record(11, { ts: 11 }));
    await vi.advanceTimersByTimeAsync(399);
    expect(asks).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(asks).toEqual([0, 1000, 2000, 2500]);

    script.feed('ended');
    await done;
    expect(script.seqs).toEqual([1, 2, 3, 4, 5]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(asks).toHaveLength(4); // nothing asks once the loop ended
  });

  it('counts 4294967295 then 0 as consecutive', async () => {
    vi.useFakeTimers();
    fake.on('viewer_video_keyframe', () => true);
    const script = pullScript();
    const frames: VideoFrame[] = [];
    const done = pullVideo(1, (f) => frames.push(f));
    script.feed(join(record(0xffffffff, { flags: 1, ts: 1 }), record(0, { ts: 2 }), record(1, { ts: 3 })));
    script.feed('ended');
    await done;
    expect(frames.map((f) => f.timestampMs)).toEqual([1, 2, 3]);
    expect(fake.callsOf('viewer_video_keyframe')).toHaveLength(0);
  });

  it('pulls again at once on "idle", drops records after a time-out until a keyframe, ends on "ended"', async () => {
    vi.useFakeTimers();
    fake.on('viewer_video_keyframe', () => true);
    const seqs: number[] = [];
    let n = 0;
    fake.on('viewer_video_pull', (args) => {
      seqs.push(args.seq);
      n += 1;
      if (n === 1) return record(1, { flags: 1, ts: 1 }).buffer;
      if (n === 2) return Promise.reject('idle');
      if (n === 3) return new Promise(() => {}); // silent: the pull times out
      if (n === 4) return record(2, { ts: 2 }).buffer; // no keyframe yet: dropped
      if (n === 5) return record(3, { flags: 1, ts: 3 }).buffer;
      return Promise.reject('ended');
    });
    const frames: VideoFrame[] = [];
    const done = pullVideo(1, (f) => frames.push(f));
    await vi.advanceTimersByTimeAsync(6000);
    await done;
    expect(seqs).toEqual([1, 2, 3, 4, 5, 6]);
    expect(frames.map((f) => f.timestampMs)).toEqual([1, 3]);
  });

  it('keeps pulling when the frame handler throws', async () => {
    const script = pullScript();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    let seen = 0;
    const done = pullVideo(1, () => {
      seen += 1;
      throw new Error('paint failed');
    });
    script.feed(join(record(1, { flags: 1 }), record(2)));
    script.feed('ended');
    await done;
    expect(seen).toBe(2);
    err.mockRestore();
  });
});

describe('connect', () => {
  it('fails with "timeout" after 130 s, gives the attempt up and drops the late answer', async () => {
    vi.useFakeTimers();
    fake.on('viewer_connect', () => new Promise((r) => setTimeout(() => r({ relayed: false }), 131_000)));
    fake.on('viewer_abandon', () => null);
    let token = -1;
    const result = connect('123456789', 'pw', false, {}, () => {}, () => {}, (t) => (token = t));
    const settled = result.catch((e) => e);
    await vi.advanceTimersByTimeAsync(129_999);
    expect(fake.callsOf('viewer_abandon')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(await settled).toBe('timeout');
    expect(fake.callsOf('viewer_abandon').map((c) => c.args)).toEqual([{ token }]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.callsOf('viewer_video_pull')).toHaveLength(0);
    const args = fake.callsOf('viewer_connect')[0].args;
    expect(args.videoToken).toBe(token);
    expect(Object.keys(args).sort()).toEqual(['autoSize', 'events', 'grant', 'id', 'password', 'program', 'remember', 'settings', 'videoToken']);
  });

  it('starts the pull loop once, on the first event or on the answer', async () => {
    let answer!: (v: unknown) => void;
    fake.on('viewer_connect', () => new Promise((r) => (answer = r)));
    fake.on('viewer_video_pull', () => new Promise(() => {}));
    const events: unknown[] = [];
    const result = connect('1', null, false, {}, (e) => events.push(e), () => {});
    await Promise.resolve();
    await Promise.resolve();
    const channel = fake.callsOf('viewer_connect')[0].args.events as { id: number };
    fake.runCallback(channel.id, { kind: 'connected' });
    fake.runCallback(channel.id, { kind: 'stats' });
    answer({ relayed: true });
    const { relayed, token } = await result;
    expect(relayed).toEqual({ relayed: true });
    expect(events).toEqual([{ kind: 'connected' }, { kind: 'stats' }]);
    await Promise.resolve();
    expect(fake.callsOf('viewer_video_pull').map((c) => c.args)).toEqual([{ token, seq: 1 }]);
  });

  it('passes other errors on unchanged', async () => {
    fake.on('viewer_connect', () => Promise.reject('wrong_password'));
    await expect(connect('1', 'x', false, {}, () => {}, () => {})).rejects.toBe('wrong_password');
    expect(fake.callsOf('viewer_abandon')).toHaveLength(0);
  });
});

describe('watchHostStatus', () => {
  it('a "host-status" event that comes while host_info runs wins over its answer', async () => {
    let answer!: (v: unknown) => void;
    fake.on('host_info', () => new Promise((r) => (answer = r)));
    const statuses: unknown[] = [];
    const infos: unknown[] = [];
    const watching = watchHostStatus((s) => statuses.push(s), (i) => infos.push(i));
    await vi.waitFor(() => expect(fake.callsOf('host_info')).toHaveLength(1));
    fake.deliver('host-status', 'online');
    answer({ id: '123', status: 'connecting' });
    const unlisten = await watching;
    expect(statuses).toEqual(['online']);
    expect(infos).toEqual([{ id: '123', status: 'connecting' }]);
    unlisten();
    expect(fake.listenerCount('host-status')).toBe(0);
  });

  it('takes the status of the answer when no event came, and unsubscribes on failure', async () => {
    fake.on('host_info', () => ({ status: 'offline' }));
    const statuses: unknown[] = [];
    await watchHostStatus((s) => statuses.push(s));
    expect(statuses).toEqual(['offline']);

    const other = new FakeBridge().on('host_info', () => Promise.reject('no_host'));
    vi.stubGlobal('window', { __TESSALINE__: other });
    await expect(watchHostStatus(() => {})).rejects.toBe('no_host');
    expect(other.listenerCount('host-status')).toBe(0);
  });
});

describe('wrappers', () => {
  it.each([
    [2.6, 3],
    [-4, 0],
    [7, 7]
  ])('viewerNote %d sends %d', async (value, sent) => {
    fake.on('viewer_note', () => null);
    await viewerNote('fps', value);
    expect(fake.callsOf('viewer_note')[0].args).toEqual({ kind: 'fps', value: sent });
  });

  it('viewerNote ignores a failure', async () => {
    fake.on('viewer_note', () => Promise.reject('no_session'));
    await expect(viewerNote('fps', 1)).resolves.toBeUndefined();
  });

  it.skipIf(!served('recording_start'))('recordingStart cancels a recording that timed out, and passes the time-out on', async () => {
    vi.useFakeTimers();
    fake.on('recording_start', () => new Promise(() => {}));
    fake.on('recording_cancel', () => null);
    const started = recordingStart('rec-1', 'mp4', '123456789').catch((e: InvokeTimeout) => e);
    await vi.advanceTimersByTimeAsync(30_000);
    const e = (await started) as InvokeTimeout;
    expect(e).toBeInstanceOf(InvokeTimeout);
    expect(e.message).toBe('recording_start got no answer in 30000 ms');
    expect(fake.callsOf('recording_start')[0].args).toEqual({ id: 'rec-1', ext: 'mp4', partner: '123456789', opening: null });
    expect(fake.callsOf('recording_cancel').map((c) => c.args)).toEqual([{ id: 'rec-1' }]);
  });
});

// commands.json is the backend's list of commands too: its tests check that the program's
// command table serves these names in these modes.
describe('command table', () => {
  const rows = commandRows as Array<Record<string, unknown>>;
  const source = readFileSync(new URL('./ipc.ts', import.meta.url), 'utf8');
  // The command named by every call in this module (calls of the shell itself excepted).
  const called = new Set(
    [...source.matchAll(/\b(?:call|callOnceServed|servedCall|invoke|invokeWithTimeout|limit|timeoutOf|super)(?:<[^(]*>)?\(\s*'([^']+)'/g)]
      .map((m) => m[1])
      .filter((name) => !name.startsWith('plugin:'))
  );

  it('has one well-formed row per command', () => {
    expect(rows.length).toBeGreaterThan(0);
    expect(COMMANDS.size).toBe(rows.length);
    for (const row of rows) {
      expect(Object.keys(row).filter((k) => !['name', 'mode', 'timeoutMs', 'served'].includes(k)), String(row.name)).toEqual([]);
      expect(row.name).toMatch(/^[a-z]+(_[a-z]+)*$/);
      expect(['sync', 'async']).toContain(row.mode);
      expect(typeof row.served, String(row.name)).toBe('boolean');
      if ('timeoutMs' in row) expect(Number.isInteger(row.timeoutMs) && (row.timeoutMs as number) > 0, String(row.name)).toBe(true);
    }
  });

  it('lists every command this module calls, and this module calls every command', () => {
    expect([...called].filter((name) => !COMMANDS.has(name))).toEqual([]);
    expect([...COMMANDS.keys()].filter((name) => !called.has(name))).toEqual([]);
  });

  it.each([
    ['get_settings', null],
    ['audio_inputs', 15000],
    ['viewer_connect', 130000],
    ['ai_summary', 160000]
  ])('%s waits %s ms', (name, ms) => {
    expect(timeoutOf(name)).toBe(ms);
  });

  it('throws for a name that is no command', () => {
    expect(() => timeoutOf('get_setting')).toThrow('get_setting is not a backend command');
    expect(() => served('get_setting')).toThrow('get_setting is not a backend command');
  });

  // The pages' calls of commands the program does not serve yet wait for their rows' flag.
  it.each([
    ['takeDeepLink', 'take_deep_link', () => takeDeepLink()],
    ['takeProgramLink', 'take_program_link', () => takeProgramLink()],
    ['supportInfo', 'support_info', () => supportInfo()],
    ['shareByEmail', 'share_by_email', () => shareByEmail('s', 'b')],
    ['openSitePage', 'open_site_page', () => openSitePage('en', 'help')]
  ])('%s calls %s only once it is served', async (_, name, run) => {
    fake.on(name, () => 'answer');
    const answer = await run();
    if (served(name)) {
      expect(answer).toBe('answer');
      expect(fake.callsOf(name)).toHaveLength(1);
    } else {
      expect(answer).toBeNull();
      expect(fake.callsOf(name)).toHaveLength(0);
    }
  });

  it('a wrapper gives up after the time-out of its row, and one without waits', async () => {
    vi.useFakeTimers();
    fake.on('audio_inputs', () => new Promise(() => {}));
    fake.on('get_settings', () => new Promise(() => {}));
    const timed = audioInputs().catch((e: unknown) => e);
    let untimed: unknown = 'pending';
    getSettings().then(
      (v) => (untimed = v),
      (e) => (untimed = e)
    );
    await vi.advanceTimersByTimeAsync(timeoutOf('audio_inputs')! - 1);
    expect(fake.callsOf('audio_inputs')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await timed).toBeInstanceOf(InvokeTimeout);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(untimed).toBe('pending');
  });
});
