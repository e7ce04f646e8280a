import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, MemoryStorage } from '../testing/fakeBridge';
import { ViewerSession } from './viewerSession.svelte';
import type { ViewerEvent } from './types';

/** One `viewer_connect` the fake backend holds until the test answers it. */
interface Dial {
  args: any;
  at: number;
  answer(relayed?: boolean): void;
  fail(code: string): void;
  send(event: ViewerEvent): void;
}

let fake: FakeBridge;
let storage: MemoryStorage;
let dials: Dial[];
let settings: unknown;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  storage = new MemoryStorage();
  dials = [];
  settings = { viewer: {} };
  vi.stubGlobal('window', { __TESSALINE__: fake });
  vi.stubGlobal('localStorage', storage);
  fake
    .on('get_settings', () => settings)
    .on('team_call', () => null)
    .on('viewer_video_pull', () => Promise.reject('ended'))
    .on('viewer_disconnect', () => null)
    .on('viewer_cancel_connect', () => null)
    .on('viewer_set_volume', () => null)
    .on('viewer_set_mic', () => null)
    .on('viewer_chat', () => null)
    .on('viewer_note', () => null)
    .on(
      'viewer_connect',
      (args) =>
        new Promise((resolve, reject) => {
          dials.push({
            args,
            at: Date.now(),
            answer: (relayed = false) => resolve(relayed),
            fail: (code) => reject(code),
            send: (event) => args.events.onmessage(event)
          });
        })
    );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const flush = () => vi.advanceTimersByTimeAsync(0);
const sent = (cmd: string) => fake.callsOf(cmd).map((c) => c.args);
const lastDial = () => dials[dials.length - 1];

/** A session that is up with `id`; the connect promise settled. */
async function activeSession(s = new ViewerSession(), id = '123456789', events: ViewerEvent[] = []) {
  const done = s.connect(id, 'pw', false);
  await flush();
  for (const e of events) lastDial().send(e);
  lastDial().answer();
  await done;
  return s;
}

describe('connect', () => {
  it('with a report pending only nudges', async () => {
    const s = new ViewerSession();
    s.pendingReport = { peerId: '1', peerName: '', started: 0, ended: 1, endReason: 'viewer_left', cancelable: true };
    await s.connect('123', null, false);
    expect(dials).toHaveLength(0);
    expect(s.reportNudge).toBe(1);
    expect(s.connecting).toBe(false);
  });

  it('does nothing while connecting or active', async () => {
    const s = new ViewerSession();
    const first = s.connect('111', null, false);
    await flush();
    await s.connect('222', null, false);
    expect(dials.map((d) => d.args.id)).toEqual(['111']);
    lastDial().answer(true);
    await first;
    expect([s.active, s.relayed, s.partnerId, s.connecting, s.target]).toEqual([true, true, '111', false, null]);
    await s.connect('333', null, false);
    expect(dials).toHaveLength(1);
  });

  it('a cancel while the host decides closes a late success at once', async () => {
    const s = new ViewerSession();
    const done = s.connect('111', null, false);
    await flush();
    lastDial().send({ kind: 'awaitingApproval' });
    expect(s.awaitingApproval).toBe(true);
    s.cancelConnect();
    expect(sent('viewer_cancel_connect')).toHaveLength(1);
    const token = lastDial().args.videoToken;
    lastDial().answer();
    await done;
    await flush();
    expect(sent('viewer_disconnect')).toEqual([{ token }]);
    expect([s.active, s.token, s.awaitingApproval, s.connecting]).toEqual([false, null, false, false]);
  });

  it('a late failure after a cancel is silent', async () => {
    const s = new ViewerSession();
    const done = s.connect('111', null, false);
    await flush();
    s.cancelConnect();
    lastDial().fail('cancelled');
    await expect(done).resolves.toBeUndefined();
    expect(sent('viewer_disconnect')).toHaveLength(0);
  });

  it('throws the error code of a failed attempt', async () => {
    const s = new ViewerSession();
    const done = s.connect('111', 'bad', false);
    const seen = done.catch((e) => e);
    await flush();
    lastDial().fail('wrong_password');
    expect(await seen).toBe('wrong_password');
    expect([s.active, s.connecting, s.awaitingApproval]).toEqual([false, false, false]);
  });

  it('takes stream values from the viewer defaults', async () => {
    settings = { viewer: { quality: 'ultra', fps: 45, bitrateKbps: 10000 } };
    const s = await activeSession();
    expect([s.media.quality, s.media.fps, s.media.bitrateCap, s.media.defaultQuality]).toEqual(['ultra', 30, 10000, 'ultra']);
    expect(dials[0].args.settings).toEqual({ max_height: 2160, fps: 30, bitrate_kbps: 10000 });
    expect(dials[0].args.grant).toBe(false);
  });

  it.each([
    ['ultra', false],
    ['source', true],
    ['sharpest', true],
    [undefined, true]
  ])('with the saved quality %j asks the host to follow the screens: %s', async (quality, follows) => {
    settings = { viewer: { quality } };
    const s = await activeSession();
    expect([s.media.quality === 'source', dials[0].args.autoSize]).toEqual([follows, follows]);
  });

  it('asks the window\'s height from the first dial; a resize asks again once it settles, only when the height changed', async () => {
    const resized: (() => void)[] = [];
    const win = { __TESSALINE__: fake, innerWidth: 1000, innerHeight: 700, addEventListener: (_: string, f: () => void) => resized.push(f) };
    vi.stubGlobal('window', win);
    vi.stubGlobal('screen', { width: 2560, height: 1440 });
    fake.on('viewer_set_stream', () => null);
    const s = await activeSession();
    expect(dials[0].args.settings.max_height).toBe(700);
    const resize = async (height: number) => {
      win.innerHeight = height;
      for (const f of resized) f();
      await vi.advanceTimersByTimeAsync(100);
    };
    await resize(1000);
    await resize(1300);
    expect(sent('viewer_set_stream')).toHaveLength(0); // still being dragged
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent('viewer_set_stream').map((a) => [a.settings.max_height, a.autoSize])).toEqual([[1300, true]]);
    await resize(1300);
    await vi.advanceTimersByTimeAsync(1000);
    s.media.setQuality('low');
    await resize(900);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent('viewer_set_stream').map((a) => a.settings.max_height)).toEqual([1300, 720]); // "low" does not follow
  });

  it('keeps earlier quality and layout when the settings cannot be read', async () => {
    settings = { viewer: { quality: 'low', fps: 60, toolbar: 'top', backdropStrength: 20 } };
    const s = await activeSession();
    await s.leave();
    fake.on('get_settings', () => Promise.reject('broken'));
    await activeSession(s);
    expect([s.media.quality, s.media.fps, s.layout.toolbar, s.layout.backdropStrength]).toEqual(['low', 60, 'top', 20]);
  });

  it('starts every session afresh', async () => {
    const s = await activeSession();
    const d = lastDial();
    d.send({ kind: 'permissions', permissions: { control: false, download: false, upload: false, sound: true, microphone: true, admin: false } });
    d.send({ kind: 'chat', text: 'hi' });
    d.send({ kind: 'videoConfig', codec: 'avc1.42', description: [1, 2], width: 8, height: 8 });
    s.tools.togglePrinting();
    await s.leave();
    const again = s.connect('987654321', null, false);
    await flush();
    expect(s.permissions).toEqual({ control: true, download: true, upload: true, sound: true, microphone: true, admin: true });
    expect([s.chat.lines, s.chat.open, s.tools.printOn, s.media.config]).toEqual([[], false, true, null]);
    lastDial().answer();
    await again;
    expect([s.sessionNo, s.connection, s.ends]).toEqual([2, 2, 1]);
    expect(sent('viewer_set_volume').at(-1)).toEqual({ volume: 1 });
  });

  it('a program request for the same digits starts program mode', async () => {
    const s = new ViewerSession();
    s.screen.programNext = { id: '123 456 789', want: 'Mail', host: 'Desk' };
    await activeSession(s, '123456789');
    expect(s.screen.appMode).toMatchObject({ phase: 'finding', want: 'Mail' });
    expect([s.layout.appOnly, s.layout.appIcon, dials[0].args.program]).toEqual([true, true, true]);
    expect(s.screen.programNext).toBeNull();
  });
});

describe('events', () => {
  it('permissions without the microphone turn a running microphone off', async () => {
    const s = await activeSession();
    s.media.toggleMic();
    lastDial().send({ kind: 'permissions', permissions: { control: true, download: true, upload: true, sound: false, microphone: false, admin: true } });
    expect([s.media.mic, s.media.hostAudioUnavailable]).toEqual([false, true]);
    expect(sent('viewer_set_mic')).toEqual([{ on: true }, { on: false }]);
    s.media.toggleMic();
    expect(s.media.mic).toBe(false);
  });

  it('numbers printed documents', () => {
    const s = new ViewerSession();
    s.onEvent({ kind: 'printed', name: 'a.pdf', error: null });
    s.onEvent({ kind: 'printed', name: 'b.pdf', error: 'no paper' });
    expect(s.tools.lastPrint).toEqual({ name: 'b.pdf', error: 'no paper', seq: 2 });
  });

  it('a grant needs a host', async () => {
    const s = new ViewerSession();
    s.onEvent({ kind: 'reconnectGrant', secret: 's', validSecs: 60 });
    expect(s.comeBackGrant).toBeNull();
    await activeSession(s, '555');
    lastDial().send({ kind: 'reconnectGrant', secret: 's', validSecs: 60 });
    expect(s.comeBackGrant).toEqual({ secret: 's', until: Date.now() + 60000, partner: '555' });
  });

  it('chat opens during a session and counts unread before the answer', async () => {
    const s = new ViewerSession();
    const done = s.connect('111', null, false);
    await flush();
    lastDial().send({ kind: 'chat', text: '  early  ' });
    expect([s.chat.open, s.chat.unread]).toEqual([false, 1]);
    expect(s.chat.lines).toEqual([{ mine: false, text: 'early', at: Date.now() }]);
    lastDial().answer();
    await done;
    lastDial().send({ kind: 'chat', text: 'later' });
    expect([s.chat.open, s.chat.unread, s.chat.lines.length]).toEqual([true, 1, 2]);
    s.chat.toggle();
    s.chat.toggle();
    expect(s.chat.unread).toBe(0);
  });

  it('the host pointer goes after 2500 ms without news', async () => {
    const s = new ViewerSession();
    s.onEvent({ kind: 'cursor', x: 0.5, y: 0.25, visible: true });
    await vi.advanceTimersByTimeAsync(2000);
    s.onEvent({ kind: 'cursor', x: 0.6, y: 0.25, visible: true });
    await vi.advanceTimersByTimeAsync(2400);
    expect(s.media.hostCursor).toEqual({ x: 0.6, y: 0.25, visible: true });
    await vi.advanceTimersByTimeAsync(100);
    expect(s.media.hostCursor).toBeNull();
  });

  it('cursor shape "0" or without a display width shows none', () => {
    const s = new ViewerSession();
    s.media.hostCursorShape = { url: 'data:x', width: 1, height: 1, hotX: 0, hotY: 0, displayWidth: 1 };
    s.onEvent({ kind: 'cursorShape', id: '0', width: 1, height: 1, hotX: 0, hotY: 0, displayWidth: 1, rgba: [0, 0, 0, 0] });
    expect(s.media.hostCursorShape).toBeNull();
    s.media.hostCursorShape = { url: 'data:x', width: 1, height: 1, hotX: 0, hotY: 0, displayWidth: 1 };
    s.onEvent({ kind: 'cursorShape', id: '7', width: 1, height: 1, hotX: 0, hotY: 0, displayWidth: 0, rgba: [0, 0, 0, 0] });
    expect(s.media.hostCursorShape).toBeNull();
  });

  it('popups drop the images of popups no longer listed', () => {
    const s = new ViewerSession();
    const shown: string[] = [];
    s.layout.onPopupImage = (id) => shown.push(id);
    s.onEvent({ kind: 'popupImage', id: 1, url: 'data:a' });
    s.onEvent({ kind: 'popupImage', id: 2, url: 'data:b' });
    const popup = { id: 2, x: 0, y: 0, width: 10, height: 10, dialog: false, title: '' };
    s.onEvent({ kind: 'popups', width: 1920, height: 1080, list: [popup] });
    expect(s.layout.popupImages).toEqual({ '2': 'data:b' });
    expect(s.layout.popups).toEqual({ width: 1920, height: 1080, list: [popup] });
    expect(shown).toEqual(['1', '2']);
  });

  it('windows without an icon take the first icon of their app', () => {
    const s = new ViewerSession();
    s.onEvent({ kind: 'windowPreview', id: 9, url: 'data:p' });
    s.onEvent({
      kind: 'windows',
      windows: [
        { id: 1, app: 'Mail', title: 'Inbox', icon: null },
        { id: 2, app: 'Mail', title: 'Draft', icon: 'data:m1' },
        { id: 3, app: 'Mail', title: 'Old', icon: 'data:m2' },
        { id: 4, app: 'Calc', title: '', icon: null }
      ]
    });
    expect(s.screen.hostWindows!.map((w) => w.icon)).toEqual(['data:m1', 'data:m1', 'data:m2', null]);
    expect(s.screen.windowPreviews).toEqual({});
  });

  /** Every reactive and plain field of the session and of each of its stores, as JSON. */
  const stateOf = (s: ViewerSession) => {
    const fields = (o: object): Record<string, unknown> => {
      const proto = Object.getOwnPropertyDescriptors(Object.getPrototypeOf(o));
      const keys = [...Object.keys(o), ...Object.keys(proto).filter((k) => proto[k].get)];
      return Object.fromEntries(keys.filter((k) => k !== 's').map((k) => [k, (o as any)[k]]));
    };
    const stores = [s.media, s.files, s.tools, s.chat, s.layout, s.screen];
    return JSON.stringify([fields(s), ...stores.map(fields)], (_key, v) => (stores.includes(v) ? undefined : v));
  };

  it.each<ViewerEvent>([
    { kind: 'wakeAddresses', macs: ['0A:1B:2C:3D:4E:5F'] },
    { kind: 'printing', name: 'a.pdf' },
    { kind: 'clipboardFilesResult', direction: 'fromHost', ok: true, reason: null, count: 1, paths: ['/d/a'] }
  ])('$kind changes nothing', async (event) => {
    const s = await activeSession();
    const before = stateOf(s);
    lastDial().send(event);
    expect(stateOf(s)).toBe(before);
  });

  it('the host text fields of hello and after', async () => {
    const s = await activeSession(new ViewerSession({ touch: true }));
    lastDial().send({ kind: 'hello', hostName: 'Desk', os: 'linux', fingerprint: 'ab:cd', historyStarted: 1700 });
    lastDial().send({ kind: 'hello', hostName: 'Desk', os: 'linux', fingerprint: 'ab:cd', historyStarted: 1800 });
    lastDial().send({ kind: 'hostVersion', version: '2.1.0' });
    lastDial().send({ kind: 'textFocus', field: 'secret' });
    expect([s.hostName, s.hostOs, s.hostFingerprint, s.reportStarted, s.hostVersion]).toEqual(['Desk', 'linux', 'ab:cd', 1700, '2.1.0']);
    expect([s.layout.textFocus, s.layout.textField]).toEqual([true, 'secret']);
    expect(fake.callsOf('viewer_watch_text_focus')).toHaveLength(2);
  });

  it('events of an older attempt are dropped', async () => {
    const s = await activeSession();
    const old = lastDial();
    await s.leave();
    old.send({ kind: 'hello', hostName: 'Stale', os: 'windows', fingerprint: '', historyStarted: 1000 });
    expect(s.hostName).toBe('');
  });
});

describe('events stored as they come', () => {
  const cases: [ViewerEvent, Record<string, unknown>][] = [
    [{ kind: 'capture', allowed: false }, { captureAllowed: false }],
    [{ kind: 'stats', bitrateKbps: 900, rttMs: 12 }, { 'media.stats': { bitrateKbps: 900, rttMs: 12 } }],
    [{ kind: 'throughput', receivedKbps: 800, sentKbps: 20 }, { 'media.throughput': { receivedKbps: 800, sentKbps: 20 } }],
    [{ kind: 'micFailed' }, { 'media.mic': false, 'media.micFailures': 1 }],
    [{ kind: 'privacyOff' }, { 'tools.privacyOn': false, 'tools.privacyEndedLocally': 1 }],
    [{ kind: 'privacyLost' }, { 'tools.privacyOn': false, 'tools.privacyLost': 1 }],
    [{ kind: 'printAsk', name: 'Invoice.pdf' }, { 'tools.printAsk': 'Invoice.pdf' }],
    [{ kind: 'textFocus', field: 'none' }, { 'layout.textFocus': false, 'layout.textField': 'none' }],
    [{ kind: 'hostAudioUnavailable' }, { 'media.hostAudioUnavailable': true }],
    [{ kind: 'screenUnavailable' }, { 'media.screenUnavailable': true }],
    [{ kind: 'dirListing', path: '/home', parent: '/', entries: [{ name: 'a', is_dir: false, size: 1, modified: 2 }], error: null }, { 'files.listing': { path: '/home', parent: '/', entries: [{ name: 'a', is_dir: false, size: 1, modified: 2 }], error: null }, 'files.listingBusy': false }],
    [{ kind: 'displays', displays: [{ x: 0, y: 0, width: 1920, height: 1080, primary: true, current: true }] }, { 'media.hostScreenHeight': 1080 }],
    [{ kind: 'deviceScreenRefused', reason: 'busy' }, { 'screen.refusedWhy': 'busy' }],
    [{ kind: 'apps', apps: [{ id: 1, name: 'Mail', icon: null }] }, { 'screen.hostApps': [{ id: 1, name: 'Mail', icon: null }] }]
  ];
  it.each(cases)('%o', (event, expected) => {
    const s = new ViewerSession();
    s.media.mic = true;
    s.tools.privacyOn = true;
    s.files.listingBusy = true;
    s.onEvent(event);
    const read = (path: string): unknown => path.split('.').reduce<any>((at, key) => at[key], s);
    for (const [key, value] of Object.entries(expected)) expect(read(key), key).toEqual(value);
  });

  it('a program window that closes ends the session', async () => {
    const s = await activeSession();
    s.screen.appMode = { id: '123456789', want: 'Mail', icon: null, host: '', phase: 'open', back: null };
    lastDial().send({ kind: 'shownClosed' });
    expect(s.closedReason).toBe('program_closed');
    expect(sent('viewer_disconnect')).toEqual([{ token: dials[0].args.videoToken }]);
  });
});

describe('one-call actions', () => {
  const handled = ['viewer_input', 'viewer_ctrl_alt_del', 'viewer_list_dir', 'viewer_upload', 'viewer_download', 'viewer_printing'];
  const cases: [string, (s: ViewerSession) => void, (s: ViewerSession) => unknown, string, number][] = [
    ['input needs control', (s) => (s.permissions = { ...s.permissions, control: false }), (s) => s.sendInput({ t: 1 }), 'viewer_input', 0],
    ['input is held', (s) => (s.inputHeld = true), (s) => s.sendInput({ t: 1 }), 'viewer_input', 0],
    ['input goes out', () => {}, (s) => s.sendInput({ t: 1 }), 'viewer_input', 1],
    ['ctrl-alt-del is held', (s) => (s.inputHeld = true), (s) => s.tools.sendCtrlAltDel(), 'viewer_ctrl_alt_del', 0],
    ['browsing needs download', (s) => (s.permissions = { ...s.permissions, download: false }), (s) => s.files.browse('/'), 'viewer_list_dir', 0],
    ['no files, no upload', () => {}, (s) => s.files.upload([]), 'viewer_upload', 0],
    ['upload is held', (s) => (s.inputHeld = true), (s) => s.files.upload(['/a']), 'viewer_upload', 0],
    ['download is held', (s) => (s.inputHeld = true), (s) => s.files.download('/a'), 'viewer_download', 0],
    ['printing needs the print action', () => {}, (s) => s.tools.togglePrinting(), 'viewer_printing', 0],
    ['printing follows the toggle', (s) => (s.tools.manageable = ['print']), (s) => s.tools.togglePrinting(), 'viewer_printing', 1]
  ];
  it.each(cases)('%s', async (_name, arrange, act, cmd, count) => {
    for (const c of handled) fake.on(c, () => null);
    const s = new ViewerSession({ touch: false });
    arrange(s);
    await act(s);
    await flush();
    expect(fake.callsOf(cmd)).toHaveLength(count);
  });

  it('turning the microphone on needs its permission', () => {
    const s = new ViewerSession();
    s.permissions = { ...s.permissions, microphone: false };
    s.media.toggleMic();
    expect([s.media.mic, fake.callsOf('viewer_set_mic').length]).toEqual([false, 0]);
  });

  it('a "no" to a print job turns printing off', () => {
    fake.on('viewer_print_answer', () => null).on('viewer_printing', () => null);
    const s = new ViewerSession({ touch: false });
    s.tools.manageable = ['print'];
    s.onEvent({ kind: 'printAsk', name: 'a.pdf' });
    s.tools.answerPrint(false);
    expect([s.tools.printAsk, s.tools.printOn]).toEqual([null, false]);
    expect(sent('viewer_print_answer')).toEqual([{ yes: false }]);
    expect(sent('viewer_printing')).toEqual([{ on: false }]);
  });
});

describe('sendChat', () => {
  it('needs a token and a text', async () => {
    const s = new ViewerSession();
    expect(s.chat.send('hi')).toBe(false);
    const done = s.connect('111', null, false);
    await flush();
    expect(s.chat.send('   ')).toBe(false);
    expect(s.chat.send('hi')).toBe(true);
    expect(sent('viewer_chat')).toEqual([{ token: lastDial().args.videoToken, text: 'hi' }]);
    expect(s.chat.lines).toEqual([{ mine: true, text: 'hi', at: Date.now() }]);
    lastDial().answer();
    await done;
  });

  it('limits notes while the host user decides', async () => {
    const s = new ViewerSession();
    void s.connect('111', null, false);
    await flush();
    lastDial().send({ kind: 'awaitingApproval' });
    expect(s.chat.send('one')).toBe(true);
    await vi.advanceTimersByTimeAsync(1199);
    expect(s.chat.send('too soon')).toBe(false);
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(1200);
      expect(s.chat.send(`note ${i}`)).toBe(true);
    }
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.chat.send('sixth')).toBe(false);
    expect(sent('viewer_chat')).toHaveLength(5);
  });
});

describe('endings', () => {
  it('a closed session stays active with its reason', async () => {
    const s = await activeSession();
    lastDial().send({ kind: 'closed', reason: 'host_disconnected' });
    lastDial().send({ kind: 'closed', reason: 'later' });
    expect([s.active, s.closedReason]).toEqual([true, 'host_disconnected']);
    await s.leave();
    expect(sent('viewer_disconnect')).toEqual([{ token: dials[0].args.videoToken }]);
    expect([s.active, s.token, s.ends]).toEqual([false, null, 1]);
  });

  /** A session with a known desktop host that just sent a grant for 120 s. */
  async function granted() {
    const s = await activeSession(undefined, '555', [{ kind: 'hello', hostName: 'Desk', os: 'windows', fingerprint: '', historyStarted: 1000 }]);
    lastDial().send({ kind: 'reconnectGrant', secret: 'grant-secret', validSecs: 120 });
    return s;
  }

  it('comes back after a restart inside a live grant', async () => {
    const s = await granted();
    const firstAt = s.connectedAt;
    const online = [[true], [true], [false]];
    fake.on('presence', () => online.shift() ?? [false]);
    lastDial().send({ kind: 'closed', reason: 'host_restarting' });
    await flush();
    expect([s.reconnecting, s.token, s.closedReason]).toEqual([true, null, null]);
    expect(sent('viewer_disconnect')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(dials).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(sent('presence')).toEqual([{ ids: ['555'] }, { ids: ['555'] }, { ids: ['555'] }]);
    expect(dials).toHaveLength(2);
    expect(lastDial().args).toMatchObject({ id: '555', password: 'grant-secret', remember: false, grant: true });
    lastDial().answer();
    await flush();
    expect([s.active, s.reconnecting, s.hostName, s.connectedAt, s.sessionNo]).toEqual([true, false, 'Desk', firstAt, 1]);
    expect(sent('viewer_note').map((n) => n.kind)).toEqual(['come back: connected']);
  });

  it('a wrong password stops coming back at once', async () => {
    const s = await granted();
    fake.on('presence', () => [false]);
    lastDial().send({ kind: 'closed', reason: 'host_restarting' });
    await vi.advanceTimersByTimeAsync(3000);
    lastDial().fail('wrong_password');
    await vi.advanceTimersByTimeAsync(60000);
    expect(dials).toHaveLength(2);
    expect([s.closedReason, s.reconnecting, s.active]).toEqual(['reconnect_failed', false, true]);
  });

  it('an expired grant ends with the plain reason', async () => {
    const s = await activeSession(undefined, '555');
    lastDial().send({ kind: 'reconnectGrant', secret: 'g', validSecs: 1 });
    await vi.advanceTimersByTimeAsync(1500);
    lastDial().send({ kind: 'closed', reason: 'host_restarting' });
    expect([s.closedReason, s.reconnecting]).toEqual(['host_restarting', false]);
  });

  it('a phone host is given up on after 12 s per try and retried every 2 s', async () => {
    const s = await activeSession(undefined, '555');
    lastDial().send({ kind: 'reconnectGrant', secret: 'g', validSecs: 120 });
    lastDial().send({ kind: 'closed', reason: 'host_restarting' });
    await flush();
    expect([s.waitingBroadcast, dials.length]).toEqual([true, 2]);
    const hung = lastDial();
    await vi.advanceTimersByTimeAsync(30000);
    expect(sent('viewer_cancel_connect')).toHaveLength(1);
    expect(sent('viewer_note').map((n) => n.kind)).toEqual(['come back: given up']);
    hung.fail('cancelled');
    await flush();
    expect(lastDial()).toBe(hung);
    await vi.advanceTimersByTimeAsync(2000);
    lastDial().fail('host_offline');
    await vi.advanceTimersByTimeAsync(2000);
    expect(dials.slice(2).map((d) => d.at - hung.at)).toEqual([32000, 34000]);
    s.stopReconnecting();
  });

  /** A touch session that was lost while the app was in the background. */
  async function lostAway(reason: string) {
    const s = await activeSession(new ViewerSession({ touch: true }), '555');
    s.backgrounded();
    lastDial().send({ kind: 'closed', reason });
    return s;
  }

  it('resumes a touch session every 3 s for 30 s, then shows the last error', async () => {
    const s = await lostAway('connection_lost');
    expect([s.lostWhileAway, s.closedReason, dials.length]).toEqual(['connection_lost', null, 1]);
    fake.on('viewer_connect', () => Promise.reject('host_offline'));
    const from = Date.now();
    s.foregrounded();
    await flush();
    expect([s.reconnecting, s.resuming]).toEqual([true, true]);
    await vi.advanceTimersByTimeAsync(40000);
    const tries = fake.callsOf('viewer_connect').slice(1);
    expect(tries).toHaveLength(10);
    expect(tries.every((t) => t.args.password === 'pw' && t.args.grant === false)).toBe(true);
    expect([s.closedReason, s.reconnecting, s.resuming, s.active, s.sessionNo]).toEqual(['host_offline', false, false, true, 1]);
    expect(Date.now() - from).toBe(40000);
  });

  it('a resume keeps the session number and its start', async () => {
    const s = await lostAway('connection_lost');
    const firstAt = s.connectedAt;
    await vi.advanceTimersByTimeAsync(5000);
    s.foregrounded();
    await flush();
    lastDial().answer();
    await flush();
    expect([s.active, s.reconnecting, s.sessionNo, s.connection, s.connectedAt, s.closedReason]).toEqual([true, false, 1, 2, firstAt, null]);
  });

  it('host_disconnected never resumes', async () => {
    const s = await lostAway('host_disconnected');
    s.foregrounded();
    await vi.advanceTimersByTimeAsync(10000);
    expect([s.closedReason, dials.length, s.reconnecting]).toEqual(['host_disconnected', 1, false]);
  });

  it('stopReconnecting ends every sleep at once', async () => {
    const s = await lostAway('connection_lost');
    fake.on('viewer_connect', () => Promise.reject('host_offline'));
    s.foregrounded();
    await flush();
    expect(s.retry.pending).toBe(1);
    s.stopReconnecting();
    expect([s.retry.pending, s.reconnecting, s.resuming]).toEqual([0, false, false]);
    await vi.advanceTimersByTimeAsync(30000);
    expect(fake.callsOf('viewer_connect')).toHaveLength(2);
  });
});

describe('afterSession', () => {
  it('tells the address book the host was seen', async () => {
    const s = await activeSession(undefined, '555', [
      { kind: 'hello', hostName: 'Desk', os: 'linux', fingerprint: '', historyStarted: 1000 },
      { kind: 'hostVersion', version: '2.0.4' }
    ]);
    await s.leave();
    expect(sent('team_call')).toContainEqual({ method: 'POST', path: '/v1/team/book/seen', body: { peerId: '555', os: 'linux', version: '2.0.4' } });
  });

  it('sends nothing without the version', async () => {
    const s = await activeSession(undefined, '555', [{ kind: 'hello', hostName: 'Desk', os: 'linux', fingerprint: '', historyStarted: 1000 }]);
    await s.leave();
    expect(sent('team_call').filter((c) => c.method === 'POST')).toEqual([]);
  });

  it.each([
    ['optional mode', { reportMode: 'optional' }, { cancelable: true }],
    ['required mode', { reportMode: 'required', requireReport: false }, { cancelable: false }],
    ['required flag', { requireReport: true }, { cancelable: false }],
    ['mode off', { reportMode: 'off', requireReport: true }, null],
    ['no organisation', null, null],
    ['failing lookup', 'fail', null]
  ])('%s', async (_name, org, expected) => {
    fake.on('team_call', (a) => (a.path === '/v1/org' ? (org === 'fail' ? Promise.reject('offline') : { org }) : null));
    const s = await activeSession(undefined, '555', [{ kind: 'hello', hostName: 'Desk', os: 'linux', fingerprint: '', historyStarted: 1000 }]);
    lastDial().send({ kind: 'closed', reason: 'host_disconnected' });
    await vi.advanceTimersByTimeAsync(5000);
    await s.leave();
    await s.reportCompletion;
    if (expected === null) {
      expect(s.pendingReport).toBeNull();
      return;
    }
    expect(s.pendingReport).toEqual({
      peerId: '555',
      peerName: 'Desk',
      started: 1000,
      ended: Math.floor(Date.now() / 1000),
      endReason: 'host_disconnected',
      ...expected
    });
    await s.connect('555', null, false);
    expect([s.reportNudge, dials.length]).toEqual([1, 1]);
  });
});
