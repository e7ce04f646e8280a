import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ALL_PERMISSIONS } from '../ipc';
import type { EventOf } from '../pageEvents';
import { FakeBridge, MemoryStorage } from '../testing/fakeBridge';
import { batchPercent, reasonKey } from './clipFiles';
import { FilesStore } from './files.svelte';
import { pillState } from './pill';

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge().on('viewer_clipboard_offer_get', ({ offer }) => ({ direction: 'fromHost', ok: true, reason: null, count: 1, paths: [`/d/${offer}`] }));
  vi.stubGlobal('window', { __TESSALINE__: fake });
  vi.stubGlobal('localStorage', new MemoryStorage());
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** The files store with the rights it reads, which a test may change. */
function session() {
  const rights = { permissions: { ...ALL_PERMISSIONS }, inputHeld: false };
  return Object.assign(rights, { files: new FilesStore(rights) });
}

const offer = (n: number, files = [{ path: '/h/a', name: 'a', size: 10 }], skippedDirs = 0): EventOf<'clipboardOffer'> => ({
  kind: 'clipboardOffer',
  offer: n,
  files,
  skippedDirs,
  truncated: false,
  promised: false
});
/** A transfer event; the fields its state leaves out are null. */
const transfer = (e: Pick<EventOf<'transfer'>, 'upload' | 'id' | 'state'> & Partial<EventOf<'transfer'>>): EventOf<'transfer'> => ({
  kind: 'transfer',
  name: null,
  size: null,
  done: null,
  path: null,
  reason: null,
  ...e
});
const gets = () => fake.callsOf('viewer_clipboard_offer_get').map((c) => c.args.offer);

describe('copy and get', () => {
  it('a new offer within 2 s is fetched at once', async () => {
    const s = session();
    s.files.onClipOffer(offer(1));
    s.files.copyAndGet();
    await vi.advanceTimersByTimeAsync(500);
    s.files.onClipOffer(offer(2));
    await vi.advanceTimersByTimeAsync(0);
    expect(gets()).toEqual([2]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(gets()).toEqual([2]);
    expect(s.files.clipBatch).toMatchObject({ direction: 'fromHost', state: 'done', paths: ['/d/2'] });
    expect(s.files.clipOffer).toBeNull();
  });

  it('without a new offer the shown one is fetched at 2000 ms', async () => {
    const s = session();
    s.files.onClipOffer(offer(1));
    s.files.copyAndGet();
    await vi.advanceTimersByTimeAsync(1999);
    expect(gets()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(gets()).toEqual([1]);
  });

  it('an offer that left folders out says so', () => {
    const s = session();
    s.files.onClipOffer(offer(1));
    expect(s.files.clipOffer?.skippedDirs).toBe(false);
    s.files.onClipOffer(offer(2, undefined, 2));
    expect(s.files.clipOffer?.skippedDirs).toBe(true);
  });

  it('nothing is fetched without the download right', async () => {
    const s = session();
    s.permissions = { ...ALL_PERMISSIONS, download: false };
    s.files.onClipOffer(offer(1));
    s.files.copyAndGet();
    await vi.advanceTimersByTimeAsync(2000);
    expect(gets()).toEqual([]);
  });
});

describe('transfers and batches', () => {
  it('rows: newest first, unknown rows ignored, finished rows full; the batch counts its own transfers', () => {
    const s = session();
    const batch = s.files.startBatch('toHost', 1000, 2, null, null);
    s.files.onTransfer(transfer({ upload: true, id: 1, state: 'started', name: 'a', size: 600 }));
    s.files.onTransfer(transfer({ upload: false, id: 1, state: 'started', name: 'down', size: 50 }));
    s.files.onTransfer(transfer({ upload: true, id: 2, state: 'started', name: 'b', size: 400 }));
    s.files.onTransfer(transfer({ upload: true, id: 9, state: 'progress', done: 5 }));
    s.files.onTransfer(transfer({ upload: true, id: 1, state: 'progress', done: 300 }));
    s.files.onTransfer(transfer({ upload: false, id: 1, state: 'finished', path: '/d/down' }));
    expect(s.files.transfers.map((t) => `${t.upload}-${t.id}:${t.state}:${t.done}`)).toEqual(['true-2:running:0', 'false-1:finished:50', 'true-1:running:300']);
    expect(s.files.clipBatch!.transfers).toEqual(['true-1', 'true-2']);
    expect(batchPercent(s.files.clipBatch!, s.files.transfers)).toBe(30);
    s.files.onTransfer(transfer({ upload: true, id: 2, state: 'finished' }));
    expect(batchPercent(s.files.clipBatch!, s.files.transfers)).toBe(70);

    // a batch's answer ends only its own batch
    s.files.clipBatch = null;
    s.files.startBatch('toHost', 1, 1, null, null);
    s.files.endBatch(batch, { direction: 'toHost', ok: true, reason: null, count: 1, paths: [] });
    expect(s.files.clipBatch!.state).toBe('running');
  });

  it.each([
    ['cancelled', false, 0, null],
    ['hostTooOld', false, 0, 'savedOnly'],
    ['uploadFailed', false, 2, 'savedOnly'],
    ['busy', false, 0, 'failed'],
    [null, true, 3, 'pasted']
  ])('a paste ending with %s (ok %s, count %d) shows %s', async (reason, ok, count, shown) => {
    const s = session();
    fake.on('viewer_clipboard_files_paste', () => ({ direction: 'toHost', ok, reason, count, paths: [] }));
    await s.files.clipPaste({ count: 3, totalBytes: 30, skippedDirs: false, tooMany: false, needsConfirm: false, maxFiles: 100 });
    expect(pillState(s.files.clipBatch, false)).toBe(shown);
  });

  it('a paste while a batch runs or input is held is refused as busy', async () => {
    const s = session();
    s.inputHeld = true;
    const info = { count: 1, totalBytes: 1, skippedDirs: false, tooMany: false, needsConfirm: false, maxFiles: 100 };
    expect(await s.files.clipPaste(info)).toMatchObject({ ok: false, reason: 'busy' });
    expect(fake.callsOf('viewer_clipboard_files_paste')).toEqual([]);
  });

  it.each([
    ['noOffer', 'viewer.clipboardFiles.reason.noOffer'],
    ['somethingNew', 'viewer.clipboardFiles.reason.unknown'],
    ['cancelled', null]
  ])('reason %s reads %s', (reason, key) => expect(reasonKey(reason)).toBe(key));
});
