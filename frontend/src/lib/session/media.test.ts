import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ALL_PERMISSIONS } from '../ipc';
import { FakeBridge, MemoryStorage } from '../testing/fakeBridge';
import { MediaStore } from './media.svelte';

let fake: FakeBridge;
let storage: MemoryStorage;

beforeEach(() => {
  fake = new FakeBridge().on('viewer_set_volume', () => null);
  storage = new MemoryStorage();
  vi.stubGlobal('window', { __TESSALINE__: fake });
  vi.stubGlobal('localStorage', storage);
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const sent = (cmd: string) => fake.callsOf(cmd).map((c) => c.args);
const store = () => new MediaStore({ touch: false, active: false, attempt: 0, permissions: { ...ALL_PERMISSIONS } });

describe('volume', () => {
  it('clamps, stores and sends', () => {
    const media = store();
    media.setVolume(250);
    expect([media.volume, storage.getItem('tessaline.volume')]).toEqual([100, '100']);
    media.setVolume(33.6);
    expect(sent('viewer_set_volume')).toEqual([{ volume: 1 }, { volume: 0.34 }]);
  });

  it.each([
    ['abc', 100],
    [null, 100],
    ['', 100],
    ['40', 40]
  ])('stored %j reads as %i', (stored, volume) => {
    if (stored !== null) storage.setItem('tessaline.volume', stored);
    expect(store().volume).toBe(volume);
  });
});
