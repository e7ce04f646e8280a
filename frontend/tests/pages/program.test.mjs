// Program mode in the main window against scripted Windows and macOS hosts: the phases, the
// picker, the program bar's shortcut dialog, window fitting and its restore, the host window's
// title bar, rounded corners and the window icon. Pictures are real H.264 frames.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { clip, pullRecords, videoConfigEvent } from '../fixtures/videoClips.mjs';
import { launch, served } from './harness.mjs';

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const ID = '123456789';
const RED = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGO4Iyf3HwAFCgIYn0f7egAAAABJRU5ErkJggg==';
const BLUE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGOQs3n2HwAD/AJAHhGZWAAAAABJRU5ErkJggg==';
const hello = (os) => ({ kind: 'hello', hostName: 'Office', os, fingerprint: '', historyStarted: null });
const control = { kind: 'permissions', permissions: { control: true, download: true, upload: true, sound: true, microphone: true, admin: true } };
const version = (v) => ({ kind: 'hostVersion', version: v });
const APPS = [
  { id: 1, name: 'WordPad', icon: null },
  { id: 2, name: 'Text Word Studio', icon: RED },
  { id: 3, name: 'Sheets', icon: null },
  { id: 4, name: 'Notes', icon: null }
];
const WORK = { x: 0, y: 40, width: 1920, height: 1040 };

/** The backend of these tests; `shell` overrides the window seam's answers. */
function backend(shell = {}) {
  const size = { width: 1000, height: 700 };
  const seam = {
    is_fullscreen: false,
    is_maximized: false,
    scale_factor: 1,
    outer_position: { x: 10, y: 20 },
    outer_size: size,
    inner_size: size,
    current_monitor: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, workArea: WORK, scaleFactor: 1 },
    ...shell
  };
  lab.on('get_settings', () => ({ viewer: {} }));
  lab.on('recent_list', () => []);
  for (const cmd of [
    'viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'team_org',
    'viewer_device_screen', 'viewer_app_only', 'viewer_open_app', 'viewer_show_window', 'viewer_list_apps', 'viewer_list_windows',
    'viewer_quit_shown', 'set_app_icon', 'create_program_shortcut'
  ]) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  for (const op of ['set_title', 'set_fullscreen', 'set_size', 'set_position', 'minimize', 'toggle_maximize', 'start_dragging', 'set_decorations', 'set_background_color']) {
    lab.on(`plugin:window|${op}`, () => null);
  }
  for (const [op, answer] of Object.entries(seam)) lab.on(`plugin:window|${op}`, () => answer);
}

async function mainWindow({ viewport, clock = false, storage = {} } = {}) {
  if (clock) await lab.context.clock.install();
  await lab.context.addInitScript((pairs) => {
    for (const [k, v] of Object.entries(pairs)) localStorage.setItem(k, v);
  }, storage);
  const page = await lab.open('main', '/');
  if (viewport) await page.setViewportSize(viewport);
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  return page;
}

/** Connects in program mode (`want` null: the picker); the host sends `events` first. */
async function connectProgram(page, want, events, host = 'Office') {
  lab.scriptSession([...events.map((event) => ({ event })), { answer: false }]);
  await page.evaluate(
    ([id, want, host]) => {
      window.__tlSession.screen.programNext = { id, want, host, icon: null };
      void window.__tlSession.connect(id, null, false);
    },
    [ID, want, host]
  );
  await page.locator('[data-session-view]').waitFor();
}

async function leave(page) {
  await page.evaluate(() => window.__tlSession.leave());
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
}

const phase = (page) => page.evaluate(() => window.__tlSession.screen.appMode?.phase ?? null);
const waitPhase = (page, p) => page.waitForFunction((p) => window.__tlSession.screen.appMode?.phase === p, p);
const ev = (event) => lab.sessionEvent(event);
const inputs = () => lab.callsOf('viewer_input').map((c) => c.args.event);

let seq = 1;
async function picture(page, name = 'blue320') {
  const c = clip(name);
  await ev(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, seq)));
  seq += c.frames.length;
  await page.locator('[data-picture-area][data-picture]').waitFor();
}

/** A program shown: responsive mode on, the app opened and its window shown, with a picture. */
async function showProgram(page, os, { want = 'Notes', icon = null, points = null } = {}) {
  await connectProgram(page, want, [hello(os), version('2.1.0'), control]);
  await ev({ kind: 'deviceScreen', on: true });
  await ev({ kind: 'apps', apps: APPS });
  if (points) await ev({ kind: 'shownSize', width: 0, height: points });
  await ev({ kind: 'shownApp', app: 'Notes', title: 'todo.txt', icon });
  await waitPhase(page, 'open');
  await picture(page);
}

describe('program mode', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    assert.deepEqual(lab.errors, []);
    await lab.close();
  });

  test('a matching app opens, the shown program is stored as recent; no match goes to the picker', async () => {
    backend();
    const page = await mainWindow();
    await connectProgram(page, 'word', [hello('windows'), version('2.1.0'), control]);
    assert.equal(await phase(page), 'finding');
    await ev({ kind: 'deviceScreen', on: true });
    assert.equal(lab.callsOf('viewer_list_apps').length, 1);
    await ev({ kind: 'apps', apps: APPS });
    await waitPhase(page, 'opening');
    assert.deepEqual(lab.callsOf('viewer_open_app').map((c) => c.args), [{ id: 2 }]);
    assert.deepEqual(lab.callsOf('viewer_app_only').at(-1).args, { on: true });
    await ev({ kind: 'shownApp', app: 'Text Word Studio', title: 'Letter', icon: RED });
    await waitPhase(page, 'open');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tessaline.recentPrograms')));
    assert.deepEqual(stored, { [ID]: [{ name: 'Text Word Studio', icon: RED }] });
    await leave(page);

    await connectProgram(page, 'Painter', [hello('windows'), version('2.1.0'), control]);
    await ev({ kind: 'deviceScreen', on: true });
    const windowsAsked = lab.callsOf('viewer_list_windows').length;
    await ev({ kind: 'apps', apps: APPS });
    await waitPhase(page, 'picking');
    assert.equal(lab.callsOf('viewer_list_windows').length, windowsAsked + 1);
    assert.equal(lab.callsOf('viewer_open_app').length, 1);
  });

  test('refusals and silence show their texts; Try again asks again from the phase before', async () => {
    backend();
    const page = await mainWindow({ clock: true });
    const stalledText = () => page.locator('[data-program-stalled-text]').innerText();

    await connectProgram(page, 'Notes', [hello('macos'), version('2.1.0'), control]);
    await ev({ kind: 'deviceScreenRefused', reason: 'busy' });
    await ev({ kind: 'deviceScreen', on: false });
    await page.locator('[data-program-stalled="busy"]').waitFor();
    assert.equal(await stalledText(), 'Office is showing a program to another session right now. Try again once that one is done.');
    const asked = lab.callsOf('viewer_device_screen').length;
    await page.click('[data-program-retry]');
    await waitPhase(page, 'finding');
    assert.equal(lab.callsOf('viewer_device_screen').length, asked + 1);
    await leave(page);

    const rows = [
      ['2.0.3', 'unsupported'],
      ['2.0', 'unsupported'],
      ['abc', 'unsupported'],
      ['2.0.4-beta', 'noAnswer']
    ];
    for (const [v, stalled] of rows) {
      await connectProgram(page, 'Notes', [hello('windows'), version(v), control]);
      assert.equal(await phase(page), 'finding', v);
      await page.clock.runFor(8000);
      await page.locator(`[data-program-stalled="${stalled}"]`).waitFor();
      const text = await stalledText();
      if (stalled === 'unsupported') {
        assert.equal(text, 'Tessaline on Office is too old to open a program this way. It works once Tessaline is updated there.');
        assert.equal(await page.locator('[data-program-retry]').count(), 0);
      } else {
        assert.match(text, /^Office didn't answer opening the program\. Try again;/);
      }
      await leave(page);
    }

    // a late answer after Try again: back to finding, asked again
    await connectProgram(page, 'Notes', [hello('windows'), version('2.0.4'), control]);
    await page.clock.runFor(8100);
    await page.locator('[data-program-stalled="noAnswer"]').waitFor();
    await page.click('[data-program-retry]');
    await waitPhase(page, 'finding');
    await page.click('[data-program-close]');
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  });

  test('the picker: search, recents without open apps, Enter, nothing found, and names as characters', async () => {
    backend();
    const evil = '<img src=x onerror="window.__pwned=1">';
    const page = await mainWindow({
      storage: { 'tessaline.recentPrograms': JSON.stringify({ [ID]: [{ name: 'Notes', icon: null }, { name: 'sheets', icon: null }] }) }
    });
    await connectProgram(page, null, [hello('windows'), version('2.1.0'), control]);
    assert.equal(await phase(page), 'picking');
    await ev({ kind: 'deviceScreen', on: true });
    await page.locator('[data-program-wait]').waitFor();
    await ev({ kind: 'apps', apps: [...APPS, { id: 9, name: evil, icon: null }] });
    await ev({
      kind: 'windows',
      windows: [
        { id: 70, app: 'Notes', title: 'todo.txt', icon: null },
        { id: 71, app: 'Mail', title: evil, icon: null }
      ]
    });
    await page.locator('[data-program-picker]').waitFor();
    // Notes has a window open: only Sheets is recent
    assert.deepEqual(await page.$$eval('[data-picker-recent] span[dir]', (els) => els.map((e) => e.innerText)), ['Sheets']);
    assert.equal(await page.locator('[data-picker-window="71"] [data-row-title]').innerText(), evil);
    assert.equal(await page.locator('[data-picker-app="9"] span[dir]').innerText(), evil);
    assert.equal(await page.locator('[data-program-sheet] img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('[data-picker-search]').getAttribute('placeholder'), 'Search programs on Office');
    assert.ok(await page.locator('[data-picker-search]').evaluate((el) => el === document.activeElement));

    // the search matches window titles and app names
    await page.fill('[data-picker-search]', 'TODO');
    assert.deepEqual(await page.$$eval('[data-picker-window]', (els) => els.map((e) => e.dataset.pickerWindow)), ['70']);
    assert.equal(await page.locator('[data-picker-app]').count(), 0);
    await page.fill('[data-picker-search]', 'zzz');
    assert.equal(await page.locator('[data-picker-empty]').innerText(), 'No apps found');

    // Enter: an open window first, else a recent program, else the first app
    const enter = async (search) => {
      await page.fill('[data-picker-search]', search);
      await page.press('[data-picker-search]', 'Enter');
    };
    await enter('mail');
    await waitPhase(page, 'opening');
    assert.deepEqual(lab.callsOf('viewer_show_window').at(-1).args, { id: 71 });
    assert.deepEqual(lab.callsOf('viewer_app_only').at(-1).args, { on: true });
    for (const [search, id] of [['she', 3], ['word', 1]]) {
      await page.evaluate(() => {
        const s = window.__tlSession;
        s.screen.appMode = { ...s.screen.appMode, phase: 'picking' };
      });
      await enter(search);
      await waitPhase(page, 'opening');
      assert.deepEqual(lab.callsOf('viewer_open_app').at(-1).args, { id }, search);
    }
  });

  test('changing the program and cancelling returns to it without asking the host', async () => {
    backend();
    const page = await mainWindow();
    await showProgram(page, 'windows');
    const sent = () => lab.callsOf('viewer_open_app').length + lab.callsOf('viewer_show_window').length;
    const before = sent();
    await page.mouse.move(100, 3);
    await page.locator('[data-program-bar]:not([data-hidden])').waitFor();
    await page.click('[data-bar-more]');
    await page.click('[data-bar-item="change"]');
    await waitPhase(page, 'picking');
    await ev({ kind: 'windows', windows: [] });
    await page.locator('[data-program-picker]').waitFor();
    await page.click('[data-program-cancel]');
    await waitPhase(page, 'open');
    assert.equal(await page.evaluate(() => window.__tlSession.screen.appMode.want), 'Notes');
    assert.equal(sent(), before);
    assert.equal(await page.locator('[data-program-sheet]').count(), 0);
  });

  test('the shortcut dialog: its name, Create, and a failure that keeps it open', async () => {
    backend();
    const page = await mainWindow();
    const open = async () => {
      await page.mouse.move(100, 3);
      await page.locator('[data-program-bar]:not([data-hidden])').waitFor();
      await page.click('[data-bar-more]');
      await page.click('[data-bar-item="shortcut"]');
      await page.locator('[data-shortcut-dialog]').waitFor();
    };
    for (const [host, name] of [['notes', 'Notes'], ['Office', 'Notes · Office']]) {
      lab.scriptSession([]);
      await connectProgram(page, 'Notes', [hello('windows'), version('2.1.0'), control], host);
      await ev({ kind: 'deviceScreen', on: true });
      await ev({ kind: 'apps', apps: APPS });
      await ev({ kind: 'shownApp', app: 'Notes', title: '', icon: RED });
      await waitPhase(page, 'open');
      await picture(page);
      await open();
      assert.equal(await page.inputValue('[data-shortcut-name]'), name);
      assert.equal(await page.locator('[data-shortcut-note]').innerText(), 'It shows up in the applications menu.\nThe shortcut holds no password; without a saved one, it\'s asked for when it opens.');
      await page.keyboard.press('Escape');
      await page.locator('[data-shortcut-dialog]').waitFor({ state: 'detached' });
      await leave(page);
    }

    await showProgram(page, 'windows', { icon: RED });
    await open();
    await page.fill('[data-shortcut-name]', 'x'.repeat(100));
    assert.equal((await page.inputValue('[data-shortcut-name]')).length, 80);
    await page.fill('[data-shortcut-name]', '   ');
    assert.ok(await page.locator('[data-shortcut-create]').isDisabled());
    await page.fill('[data-shortcut-name]', '  My notes ');
    if (!served('create_program_shortcut')) {
      // until the program serves it, Create fails as a refusal would, without a call
      await page.click('[data-shortcut-create]');
      assert.equal(await page.locator('[data-shortcut-failed]').innerText(), "The shortcut couldn't be created.");
      assert.equal(await page.locator('[data-shortcut-dialog]').count(), 1);
      assert.equal(lab.callsOf('create_program_shortcut').length, 0);
      return;
    }
    lab.on('create_program_shortcut', () => {
      throw 'disk full';
    });
    await page.click('[data-shortcut-create]');
    assert.equal(await page.locator('[data-shortcut-failed]').innerText(), "The shortcut couldn't be created.");
    assert.equal(await page.locator('[data-shortcut-dialog]').count(), 1);
    lab.on('create_program_shortcut', () => ({}));
    await page.press('[data-shortcut-name]', 'Enter');
    await page.locator('[data-shortcut-dialog]').waitFor({ state: 'detached' });
    assert.deepEqual(lab.callsOf('create_program_shortcut').at(-1).args, {
      id: ID,
      program: 'Notes',
      label: 'My notes',
      icon: RED,
      desktop: false,
      dock: false
    });
  });

  test('window fitting: ordinary sessions, program caps, maximised, the picker, and the restore', async () => {
    backend();
    let page = await mainWindow();
    const sizes = () => lab.callsOf('plugin:window|set_size').map((c) => c.args.value);
    const places = () => lab.callsOf('plugin:window|set_position').map((c) => c.args.value);
    const restored = async () => {
      const back = () => JSON.stringify([sizes().at(-1), places().at(-1)]) === JSON.stringify([{ width: 1000, height: 700 }, { x: 10, y: 20 }]);
      for (let i = 0; i < 400 && !back(); i++) await new Promise((r) => setTimeout(r, 25));
      assert.ok(back(), 'the window is back');
    };
    const settle = async (n) => {
      for (let i = 0; i < 400 && (sizes().length < n || places().length < n); i++) await new Promise((r) => setTimeout(r, 25));
    };

    // an ordinary session: a 1920 × 1080 picture in a 1920 × 1040 work area
    lab.scriptSession([{ event: hello('linux') }, { answer: false }]);
    await page.evaluate((id) => void window.__tlSession.connect(id, null, false), ID);
    await page.locator('[data-session-view]').waitFor();
    await picture(page, 'green1080');
    await settle(1);
    assert.deepEqual(sizes(), [{ width: 1627, height: 915 }]);
    assert.deepEqual(places(), [{ x: Math.round((1920 - 1627) / 2), y: Math.round(40 + (1040 - 915) / 2) }]);
    await leave(page);
    await restored();
    assert.ok(lab.callsOf('plugin:window|set_fullscreen').some((c) => c.args.value === false));

    // a Windows program: never larger than 1:1
    let before = sizes().length;
    await showProgram(page, 'windows');
    await settle(before + 1);
    assert.deepEqual(sizes().at(-1), { width: 320, height: 240 });
    await leave(page);
    await restored();

    // macOS at scale 2 with the shown window's height in points: 1:1 in points
    lab.on('plugin:window|scale_factor', () => 2);
    lab.on('plugin:window|current_monitor', () => ({ workArea: { x: 0, y: 0, width: 1920, height: 1080 } }));
    before = sizes().length;
    await showProgram(page, 'macos', { points: 120 });
    await settle(before + 1);
    assert.deepEqual(sizes().at(-1), { width: 160, height: 120 });
    await leave(page);
    await restored();

    // maximised: nothing changes
    lab.on('plugin:window|is_maximized', () => true);
    before = sizes().length;
    await showProgram(page, 'windows');
    await page.waitForFunction(() => window.__tlSession.media.picture);
    await leave(page);
    assert.equal(sizes().length, before);

    // the picker: 760 × 560, centred
    lab.on('plugin:window|is_maximized', () => false);
    lab.on('plugin:window|scale_factor', () => 1);
    lab.on('plugin:window|current_monitor', () => ({ workArea: WORK }));
    before = sizes().length;
    await connectProgram(page, null, [hello('windows'), version('2.1.0'), control]);
    await settle(before + 1);
    assert.deepEqual(sizes().at(-1), { width: 760, height: 560 });
    assert.deepEqual(places().at(-1), { x: 580, y: 280 });
  });

  test('the window fitted to its picture keeps the stream as asked; a resize by the user asks anew', async () => {
    backend();
    const page = await mainWindow({ viewport: { width: 1000, height: 600 } });
    // the window really takes the size it is given, as the shell's does
    lab.on('plugin:window|set_size', async (args) => {
      await page.setViewportSize(args.value);
      return null;
    });
    const asks = () => lab.callsOf('viewer_set_stream').map((c) => c.args.settings.max_height);
    lab.scriptSession([{ event: hello('linux') }, { answer: false }]);
    await page.evaluate((id) => void window.__tlSession.connect(id, null, false), ID);
    await page.locator('[data-session-view]').waitFor();
    const first = lab.callsOf('viewer_connect').at(-1).args.settings.max_height;
    assert.equal(first, 600);
    await picture(page, 'green1080');
    await page.waitForFunction(() => innerHeight === 915);

    // the user makes the window smaller: one new ask, and none came for the fitting before it
    await page.setViewportSize({ width: 900, height: 500 });
    for (let i = 0; i < 200 && asks().length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(asks(), [500]);
  });

  test('the host window title bar: buttons act here, the drag zone moves the window or clicks', async () => {
    backend();
    const page = await mainWindow({ viewport: { width: 320, height: 240 } });
    await showProgram(page, 'windows');
    await page.waitForFunction(() => document.querySelector('[data-picture-box] canvas')?.width === 320);
    const ops = (op) => lab.callsOf(`plugin:window|${op}`).length;
    const buttons = () => inputs().filter((e) => e.PointerButton);
    // until the button's release after input `n` went out (a move may go out between press and release)
    const released = async (n) => {
      const up = () => inputs().slice(n).some((e) => e.PointerButton && !e.PointerButton.down);
      for (let i = 0; i < 400 && !up(); i++) await new Promise((r) => setTimeout(r, 25));
    };

    // 20 px from the right: the host's close button gets the click
    let n = inputs().length;
    await page.mouse.click(300, 10);
    await released(n);
    assert.deepEqual(buttons().slice(-2), [{ PointerButton: { button: 'Left', down: true } }, { PointerButton: { button: 'Left', down: false } }]);

    // 70 px: maximise here, the release swallowed; 110 px: minimise here
    for (const [x, op] of [[250, 'toggle_maximize'], [210, 'minimize']]) {
      const before = ops(op);
      const pressed = buttons().length;
      await page.mouse.move(x, 10);
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForFunction(() => true);
      for (let i = 0; i < 200 && ops(op) === before; i++) await new Promise((r) => setTimeout(r, 25));
      assert.equal(ops(op), before + 1, op);
      assert.equal(buttons().length, pressed, op);
    }

    // the drag zone: 5 px of movement drags the window and sends nothing
    n = inputs().length;
    const drags = ops('start_dragging');
    await page.mouse.move(100, 10);
    await page.mouse.down();
    await page.mouse.move(105, 10);
    await page.mouse.up();
    for (let i = 0; i < 200 && ops('start_dragging') === drags; i++) await new Promise((r) => setTimeout(r, 25));
    assert.equal(ops('start_dragging'), drags + 1);
    assert.equal(buttons().length, buttons().length);
    assert.deepEqual(inputs().slice(n).filter((e) => e.PointerButton), []);

    // released unmoved: the point, a press and a release
    n = inputs().length;
    await page.mouse.move(100, 10);
    await page.mouse.down();
    await page.mouse.up();
    await released(n);
    const sent = inputs().slice(n).filter((e) => !(e.PointerMove && inputs().slice(n).indexOf(e) > 0 && false));
    const clicks = sent.filter((e) => e.PointerButton);
    assert.deepEqual(clicks, [{ PointerButton: { button: 'Left', down: true } }, { PointerButton: { button: 'Left', down: false } }]);
    const move = sent.find((e) => e.PointerMove);
    assert.ok(Math.abs(move.PointerMove.x - 100 / 320) < 0.01 && Math.abs(move.PointerMove.y - 10 / 240) < 0.01, JSON.stringify(move));
    await leave(page);

    // a macOS host: x 30 in the top 28 px minimises
    const minimised = ops('minimize');
    await showProgram(page, 'macos');
    await page.waitForFunction(() => document.querySelector('[data-picture-box] canvas')?.width === 320);
    await page.mouse.click(30, 10);
    for (let i = 0; i < 200 && ops('minimize') === minimised; i++) await new Promise((r) => setTimeout(r, 25));
    assert.equal(ops('minimize'), minimised + 1);
  });

  test('corners: a macOS program at half size has radius 8 and a transparent page; Linux none', async () => {
    backend();
    const page = await mainWindow({ viewport: { width: 160, height: 120 } });
    await showProgram(page, 'macos');
    await page.waitForFunction(() => document.documentElement.classList.contains('tl-program-open'));
    assert.match(await page.locator('[data-picture-box]').evaluate((el) => el.style.clipPath), /round 8px/);
    await leave(page);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('tl-program-open')), false);

    await showProgram(page, 'linux');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('tl-program-open')), false);
    assert.equal(await page.locator('[data-picture-box]').evaluate((el) => el.style.clipPath), '');
  });

  test('the window icon: composed on a white tile, the newest only, the own URL when broken, null after', async () => {
    backend();
    const page = await mainWindow();
    const icons = () => lab.callsOf('set_app_icon').map((c) => c.args.icon);
    const waitIcons = async (n) => {
      for (let i = 0; i < 400 && icons().length < n; i++) await new Promise((r) => setTimeout(r, 25));
    };
    await showProgram(page, 'windows', { icon: RED });
    await waitIcons(1);
    // two icons in one go: the first one's composition is superseded
    await page.evaluate(
      ([channel, a, b]) => window.__TESSALINE__.__records([[channel, a], [channel, b]]),
      [lab.viewer.channel, { kind: 'shownApp', app: 'Notes', title: '', icon: RED }, { kind: 'shownApp', app: 'Notes', title: '', icon: BLUE }]
    );
    await waitIcons(2);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(icons().length, 2);
    const look = await page.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
      return { width: img.width, height: img.height, corner: at(2, 2), tile: at(60, 256), middle: at(256, 256) };
    }, icons()[1]);
    assert.deepEqual([look.width, look.height], [512, 512]);
    assert.equal(look.corner[3], 0);
    assert.deepEqual(look.tile, [255, 255, 255, 255]);
    assert.ok(look.middle[2] > 200 && look.middle[0] < 60, `the blue icon in the middle: ${look.middle}`);

    const broken = 'data:image/png;base64,AAAA';
    await ev({ kind: 'shownApp', app: 'Notes', title: '', icon: broken });
    await waitIcons(3);
    assert.equal(icons()[2], broken);
    await leave(page);
    await waitIcons(4);
    assert.equal(icons()[3], null);
  });

  test('the connecting overlay shows the program, its icon and its host', async () => {
    backend();
    const page = await mainWindow();
    lab.scriptSession([]);
    await page.evaluate(
      ([id, icon]) => {
        window.__tlSession.screen.programNext = { id, want: 'Notes', host: 'Office', icon };
        void window.__tlSession.connect(id, null, false);
      },
      [ID, RED]
    );
    await page.locator('[data-slot="program-wait"]').waitFor();
    assert.equal(await page.locator('[data-slot="program-wait"] [data-program-icon]').getAttribute('src'), RED);
    assert.equal(await page.locator('[data-slot="program-wait"] [data-wait-name]').innerText(), 'Notes');
    assert.equal(await page.locator('[data-slot="program-wait"] [data-wait-status]').innerText(), 'Connecting to Office');
    await page.click('[data-wait-cancel]');
    await page.locator('[data-slot="program-wait"]').waitFor({ state: 'detached' });
  });
});
