import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import en from '../i18n/dictionaries/en';
import type { Dictionary } from '../i18n/index';
import { ALL_PERMISSIONS } from '../ipc';
import { ViewerSession } from '../session/viewerSession.svelte';
import { FakeBridge, MemoryStorage } from '../testing/fakeBridge';
import { displayChoices, groupWindows, matching, qualityChoices, type DisplayEntry } from './model';

let fake: FakeBridge;
let settings: { viewer: Record<string, unknown> };

/** English texts with their {placeholders} filled in. */
const t = (key: string, values: Record<string, number> = {}): string => {
  let node: string | Dictionary | undefined = en;
  for (const part of key.split('.')) node = typeof node === 'object' ? node[part] : undefined;
  if (typeof node !== 'string') throw new Error(`no text ${key}`);
  return node.replace(/\{(\w+)\}/g, (_, name: string) => String(values[name]));
};

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  settings = { viewer: {} };
  vi.stubGlobal('window', { __TESSALINE__: fake });
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('screen', { width: 3840, height: 2160 });
  vi.stubGlobal('devicePixelRatio', 1);
  for (const cmd of [
    'viewer_set_stream',
    'viewer_select_display',
    'viewer_fit_screen',
    'viewer_device_screen',
    'viewer_app_only',
    'viewer_list_windows',
    'viewer_list_apps'
  ])
    fake.on(cmd, () => null);
  fake.on('get_settings', () => settings);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const flush = () => vi.advanceTimersByTimeAsync(0);
const sent = (cmd: string) => fake.callsOf(cmd).map((c) => c.args);

const display = (x: number, width: number, height: number, primary: boolean, current: boolean): DisplayEntry => ({
  x,
  y: 0,
  width,
  height,
  primary,
  current
});

function session(own: number, host: number | null, cap: number | null = null): ViewerSession {
  vi.stubGlobal('screen', { width: Math.round((own * 16) / 9), height: own });
  const s = new ViewerSession({ touch: false });
  s.media.bitrateCap = cap;
  if (host !== null) s.media.displays = [display(0, Math.round((host * 16) / 9), host, true, true)];
  return s;
}

const choices = (s: ViewerSession) =>
  qualityChoices({ quality: s.media.quality, hostHeight: s.media.hostScreenHeight, ownHeight: s.media.ownScreenHeight, smartHeight: s.media.smartHeight() }, t);

describe('quality', () => {
  it('"source" follows the smaller screen; presets above a screen are disabled with its height', () => {
    const s = session(2160, 1440);
    expect(s.media.stream('source').max_height).toBe(1440);
    const { items } = choices(s);
    const entry = (name: string) => items.find((i) => i.value === name)!;
    expect(entry('high').disabled).toBe(false);
    for (const name of ['ultra', 'max']) expect(entry(name)).toMatchObject({ disabled: true, hint: 'The screen is 1440p' });
    expect(entry('source').hint).toBe('Smart: now 1440p');
  });

  it('a disabled current quality shows the highest enabled preset; the hint names this screen', () => {
    const s = session(1080, 2160);
    s.media.quality = 'ultra';
    const { items, value } = choices(s);
    expect(value).toBe('balanced');
    expect(items.find((i) => i.value === 'ultra')!.hint).toBe('Your screen is 1080p');
  });

  const heights: [string, () => ViewerSession, number][] = [
    ['a cap of 10000 kbps', () => session(2160, 2160, 10000), 1080],
    ['a cap no step fits', () => session(2160, 2160, 3000), 720],
    ['a tiny screen', () => session(200, null), 360],
    [
      'the current display over the primary one',
      () => {
        const s = session(2160, null);
        s.media.displays = [display(0, 1920, 1080, true, false), display(1920, 2560, 1440, false, true)];
        return s;
      },
      1440
    ]
  ];
  it.each(heights)('smart height with %s', (_, make, height) => {
    expect(make().media.stream('source').max_height).toBe(height);
  });

  it('a cap replaces every bitrate; an unknown preset is balanced', () => {
    const s = session(2160, 2160, 10000);
    for (const name of ['source', 'lowest', 'balanced', 'max']) expect(s.media.stream(name).bitrate_kbps).toBe(10000);
    s.media.bitrateCap = null;
    s.media.fps = 60;
    expect(s.media.stream('no-such')).toEqual({ max_height: 1080, fps: 60, bitrate_kbps: 4500 });
  });

  it('setQuality asks the host to size itself only for "source"', () => {
    const s = session(2160, 1440);
    s.media.setQuality('low');
    s.media.setQuality('source');
    expect(sent('viewer_set_stream')).toEqual([
      { settings: { max_height: 720, fps: 30, bitrate_kbps: 2500 }, autoSize: false },
      { settings: { max_height: 1440, fps: 30, bitrate_kbps: 320000 }, autoSize: true }
    ]);
  });

  it('window focus with a new cap while active resends the current quality', async () => {
    const s = session(2160, 2160);
    s.active = true;
    s.media.quality = 'high';
    settings.viewer = { quality: 'high', bitrateKbps: 6000 };
    s.media.defaultQuality = 'high';
    await s.media.followSettings();
    await s.media.followSettings();
    expect(sent('viewer_set_stream')).toEqual([{ settings: { max_height: 1440, fps: 30, bitrate_kbps: 6000 }, autoSize: false }]);
  });

  it('a new default quality is taken, and sent only while active', () => {
    const s = session(2160, 2160);
    s.media.applyDefaultQuality('low');
    expect(s.media.quality).toBe('low');
    s.active = true;
    s.media.applyDefaultQuality('balanced');
    s.media.applyDefaultQuality('balanced');
    expect(sent('viewer_set_stream').map((a) => a.settings.max_height)).toEqual([1080]);
  });
});

describe('displays', () => {
  it('under "source" a new smart height is sent once; the same height sends nothing', () => {
    const s = session(2160, null);
    s.onEvent({ kind: 'displays', displays: [display(0, 2560, 1440, true, true)] });
    s.onEvent({ kind: 'displays', displays: [display(0, 2560, 1440, true, true), display(2560, 1920, 1080, false, false)] });
    expect(sent('viewer_set_stream')).toEqual([{ settings: { max_height: 1440, fps: 30, bitrate_kbps: 320000 }, autoSize: true }]);
  });

  it('are listed by x then y and named from 1; choosing the current one sends nothing', () => {
    const list = [
      { ...display(1920, 1920, 1080, false, false), y: 500 },
      display(1920, 1920, 1080, false, true),
      display(0, 1920, 1080, true, false)
    ];
    const { items, value } = displayChoices(list, t);
    expect(items.map((i) => [i.value, i.label])).toEqual([
      ['0,0', 'Screen 1 (main)'],
      ['1920,0', 'Screen 2'],
      ['1920,500', 'Screen 3']
    ]);
    expect(value).toBe('1920,0');
    const s = session(1080, null);
    s.media.selectDisplay(list[1]);
    s.media.selectDisplay(list[2]);
    expect(sent('viewer_select_display')).toEqual([{ x: 0, y: 0 }]);
  });
});

describe('larger screen', () => {
  it('steps 0 → 1080 → 900 → 720 → 0 on a desktop, one command each', () => {
    const s = session(1080, 1080);
    const seen: [number, string][] = [];
    for (let i = 0; i < 4; i++) {
      seen.push([s.layout.fit, t(s.layout.fitButton.text)]);
      s.layout.stepFit();
    }
    expect(seen).toEqual([
      [0, 'Larger screen'],
      [1080, 'Even larger'],
      [900, 'Even larger'],
      [720, 'Normal screen']
    ]);
    expect(s.layout.fit).toBe(0);
    expect(sent('viewer_fit_screen').map((a) => a.height)).toEqual([1080, 900, 720, 0]);
  });

  it('responsive mode coming on resets it without a command', () => {
    const s = session(1080, 1080);
    s.layout.stepFit();
    s.onEvent({ kind: 'deviceScreen', on: true });
    expect(s.layout.fit).toBe(0);
    expect(sent('viewer_fit_screen')).toHaveLength(1);
  });
});

describe('responsive mode', () => {
  function responsive(os: string): ViewerSession {
    vi.stubGlobal('window', { __TESSALINE__: fake, innerWidth: 1200, innerHeight: 800, addEventListener: () => {} });
    const s = session(1080, 1080);
    s.active = true;
    s.screen.deviceWanted = true;
    s.onEvent({ kind: 'hello', hostName: 'h', os, fingerprint: '', historyStarted: 0 });
    return s;
  }

  it('is asked once after hello and permissions; a Linux host never gets a size', () => {
    const mac = responsive('macos');
    mac.onEvent({ kind: 'permissions', permissions: { ...ALL_PERMISSIONS } });
    expect(sent('viewer_device_screen')).toEqual([{ width: 1200, height: 800 }]);
    fake.calls.length = 0;
    const linux = responsive('linux');
    linux.onEvent({ kind: 'permissions', permissions: { ...ALL_PERMISSIONS } });
    linux.screen.toggleDeviceScreen();
    linux.screen.toggleDeviceScreen();
    expect(sent('viewer_device_screen')).toEqual([]);
  });

  it('turning it off sends 0 × 0 and forgets the windows; on again sends the size anew', () => {
    const s = responsive('windows');
    s.screen.hostWindows = [];
    s.screen.toggleDeviceScreen();
    expect(s.screen.hostWindows).toBeNull();
    s.screen.toggleDeviceScreen();
    expect(sent('viewer_device_screen')).toEqual([
      { width: 1200, height: 800 },
      { width: 0, height: 0 },
      { width: 1200, height: 800 }
    ]);
  });

  it('a program window that comes on is shown alone', () => {
    const s = session(1080, 1080);
    s.layout.appOnly = true;
    s.onEvent({ kind: 'deviceScreen', on: true });
    s.onEvent({ kind: 'deviceScreen', on: false });
    s.layout.appOnly = false;
    s.onEvent({ kind: 'deviceScreen', on: true });
    expect(sent('viewer_app_only')).toEqual([{ on: true }]);
  });
});

describe('window and app lists', () => {
  it('windows group by app in first-seen order; a title equal to the app reads "Window"', () => {
    const rows = [
      { id: 1, app: 'Mail', title: 'Inbox', icon: null },
      { id: 2, app: 'Files', title: 'Files', icon: 'f' },
      { id: 3, app: 'Mail', title: '', icon: 'm' }
    ];
    expect(groupWindows(rows, 'Window').map((g) => [g.app, g.icon, g.windows.map((w) => w.caption)])).toEqual([
      ['Mail', 'm', ['Inbox', 'Window']],
      ['Files', 'f', ['Window']]
    ]);
  });

  it('the app search trims and ignores case', () => {
    const apps = [{ name: 'Calculator' }, { name: 'Mail' }];
    expect(matching(apps, '  cALC ', (a) => a.name)).toEqual([{ name: 'Calculator' }]);
    expect(matching(apps, 'zzz', (a) => a.name)).toEqual([]);
  });

  it('refreshing the apps forgets the old list until the answer', async () => {
    const s = session(1080, 1080);
    s.screen.hostApps = [{ id: 1, name: 'Mail' }];
    s.screen.refreshApps();
    expect(s.screen.hostApps).toBeNull();
    await flush();
    expect(sent('viewer_list_apps')).toHaveLength(1);
  });
});

describe('remote actions', () => {
  let answers: Record<string, (args: any) => unknown>;
  beforeEach(() => {
    answers = {};
    fake.on('viewer_manage', (args) => (answers[args.target ?? args.action] ?? (() => null))(args));
  });

  function managed(...actions: string[]): ViewerSession {
    const s = session(1080, 1080);
    s.onEvent({ kind: 'manageable', actions });
    return s;
  }

  it('needs the action offered and input not held; ids count from 1', () => {
    const s = managed('restart', 'privacy');
    expect(s.tools.manage('kill')).toBeNull();
    s.inputHeld = true;
    s.tools.setPrivacy(true);
    expect(s.tools.manage('restart')).toBeNull();
    s.inputHeld = false;
    expect(s.tools.manage('restart')).toBe(1);
    expect(sent('viewer_manage')).toEqual([{ id: 1, action: 'restart', target: null, args: null }]);
  });

  it('a wake of two addresses where one fails and one works reads "sent"', async () => {
    const s = managed('wake');
    answers['aa:aa:aa:aa:aa:aa'] = () => Promise.reject('bad_target');
    s.tools.wakeVia('7', ['aa:aa:aa:aa:aa:aa', 'bb:bb:bb:bb:bb:bb']);
    await flush();
    expect(s.tools.wakeState('7')).toBe('waiting');
    s.onEvent({ kind: 'manageDone', id: 2, ok: true, reason: null });
    expect(s.tools.wakeState('7')).toBe('sent');
    expect(s.tools.manageFailed).toBeNull();
  });

  it('a wake without an answer in 10 s fails with "no_answer"', async () => {
    const s = managed('wake');
    s.tools.wakeVia('7', ['aa:aa:aa:aa:aa:aa']);
    await vi.advanceTimersByTimeAsync(9999);
    expect(s.tools.wakeState('7')).toBe('waiting');
    await vi.advanceTimersByTimeAsync(1);
    expect(s.tools.wakeState('7')).toBe('failed');
    expect(s.tools.wakes['7'].reason).toBe('no_answer');
  });

  it('a failed restart drops the reconnect grant', () => {
    const s = managed('restart', 'processes');
    s.comeBackGrant = { secret: 's', until: Date.now() + 60000, partner: '1' };
    const id = s.tools.manage('restart')!;
    s.onEvent({ kind: 'manageDone', id, ok: false, reason: 'not_permitted' });
    expect([s.comeBackGrant, s.tools.manageFailed]).toEqual([null, 'not_permitted']);
  });

  it('a list answer for an old id leaves the rows; a failed list empties them', () => {
    const s = managed('processes');
    s.tools.list('processes');
    const first = s.tools.listId;
    s.tools.list('processes');
    s.onEvent({ kind: 'manageList', id: first, rows: [{ key: '1', name: 'old', detail: '' }] });
    expect(s.tools.manageRows).toBeNull();
    const rows = [{ key: '2', name: 'sleep', detail: '' }];
    const current = s.tools.listId;
    s.onEvent({ kind: 'manageList', id: current, rows });
    // the rows alone end the listing; a done after them changes nothing
    expect(s.tools.hostListing).toBe(false);
    s.onEvent({ kind: 'manageDone', id: current, ok: true, reason: null });
    expect([s.tools.manageRows, s.tools.hostListing]).toEqual([rows, false]);
    s.tools.list('processes');
    s.onEvent({ kind: 'manageDone', id: s.tools.listId, ok: false, reason: 'busy' });
    expect([s.tools.manageRows, s.tools.manageFailed, s.tools.hostListing]).toEqual([[], 'busy', false]);
  });

  it('a rejected request shows "failed"; a finished one is remembered', async () => {
    const s = managed('processes');
    answers['42'] = () => Promise.reject('bad_target');
    s.tools.manage('processes', '42');
    await flush();
    expect(s.tools.manageFailed).toBe('failed');
    const id = s.tools.manage('processes', '43')!;
    s.onEvent({ kind: 'manageDone', id, ok: true, reason: null });
    expect([s.tools.manageFailed, s.tools.manageDone]).toEqual([null, id]);
  });

  it('privacy follows the answer to its own request', () => {
    const s = managed('privacy');
    s.tools.setPrivacy(true);
    const ask = s.tools.privacyAsk!;
    expect(ask.on).toBe(true);
    s.onEvent({ kind: 'manageDone', id: ask.id, ok: true, reason: null });
    s.tools.setPrivacy(false);
    s.onEvent({ kind: 'manageDone', id: s.tools.privacyAsk!.id, ok: false, reason: 'busy' });
    expect([s.tools.privacyOn, s.tools.privacyAsk]).toEqual([true, null]);
  });
});
