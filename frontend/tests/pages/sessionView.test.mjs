// The session view in the main window against a scripted backend session: the tools a session
// gets, the overflow menu, the auto-hiding bars, the overlays and notices over the picture, the
// statistics, the pointers, a phone host's frame, screenshots, the title and disconnecting.
// Pictures are real H.264 frames decoded by chromium.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { clip, pullRecords, videoConfigEvent } from '../fixtures/videoClips.mjs';
import { launch } from './harness.mjs';

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const ID = '123456789';
const ALL = { control: true, download: true, upload: true, sound: true, microphone: true, admin: true };
const hello = (os, extra = {}) => ({ kind: 'hello', hostName: 'Build box', os, fingerprint: '', historyStarted: null, ...extra });
const NONE = { control: false, download: false, upload: false, sound: false, microphone: false, admin: false };
const rights = (permissions) => ({ kind: 'permissions', permissions: { ...NONE, ...permissions } });

/** The handlers every session of these tests needs; `viewer` is the viewer defaults. */
function backend(viewer = {}, recent = []) {
  lab.on('get_settings', () => ({ viewer: { toolbar: 'right', ...viewer } }));
  lab.on('set_viewer_defaults', () => null);
  lab.on('recent_list', () => recent);
  for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_printing', 'viewer_print_answer', 'viewer_input', 'reveal_download', 'team_org']) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  lab.on('plugin:window|set_title', () => null);
  lab.on('plugin:window|set_fullscreen', () => null);
  lab.on('plugin:window|is_fullscreen', () => false);
}

async function mainWindow(viewport) {
  const page = await lab.open('main', '/');
  if (viewport) await page.setViewportSize(viewport);
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  return page;
}

/** Starts a session whose script sends `events`, then answers (`relayed`). */
async function connect(page, events = [], { relayed = false } = {}) {
  lab.scriptSession([...events.map((event) => ({ event })), { answer: relayed }]);
  await page.evaluate((id) => window.__tlSession.connect(id, null, false), ID);
  await page.locator('[data-session-view]').waitFor();
}

async function leave(page) {
  await page.evaluate(() => window.__tlSession.leave());
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
}

let seq = 1;
/** Sends a clip's stream set-up and frames; resolves once the picture is painted. */
async function picture(page, name = 'blue320') {
  const c = clip(name);
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, seq)));
  seq += c.frames.length;
  await page.locator('[data-picture-area][data-picture]').waitFor();
  return c;
}

const toolIds = (page) => page.$$eval('[data-tool]', (els) => els.map((e) => e.dataset.tool).sort());
const text = (page, selector) => page.locator(selector).first().innerText();

describe('session view', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('the tools follow the host, the rights, the manageable actions and the displays', async () => {
    const rows = [
      ['windows with control: actions', [hello('windows'), rights({ control: true })], { has: ['actions'], lacks: ['files', 'print'] }],
      ['linux, control, nothing manageable: no actions', [hello('linux'), rights({ control: true })], { has: ['pointer'], lacks: ['actions', 'display'] }],
      [
        'android with every right',
        [hello('android'), rights(ALL), { kind: 'manageable', actions: ['print', 'lock'] }, { kind: 'displays', displays: [{ id: 1 }, { id: 2 }] }],
        { has: ['phoneFrame', 'screenshot'], lacks: ['files', 'actions', 'print', 'display', 'pointer'] }
      ],
      ['two displays', [hello('linux'), { kind: 'displays', displays: [{ id: 1 }, { id: 2 }] }], { has: ['display'], lacks: [] }],
      ['print only with "print"', [hello('linux'), { kind: 'manageable', actions: ['lock'] }], { has: ['actions'], lacks: ['print'] }],
      ['"print" manageable', [hello('linux'), { kind: 'manageable', actions: ['print'] }], { has: ['actions', 'print'], lacks: [] }]
    ];
    backend();
    const page = await mainWindow();
    for (const [name, events, { has, lacks }] of rows) {
      await connect(page, events);
      const ids = await toolIds(page);
      for (const id of has) assert.ok(ids.includes(id), `${name}: ${id} missing in ${ids}`);
      for (const id of lacks) assert.ok(!ids.includes(id), `${name}: ${id} in ${ids}`);
      await leave(page);
    }

    lab.handlers.delete('get_settings');
    lab.on('get_settings', () => ({ viewer: { toolbar: 'right', showBackdrop: false } }));
    await connect(page, [hello('linux')]);
    assert.ok(!(await toolIds(page)).includes('backdrop'));
    assert.ok((await toolIds(page)).includes('volume'));
    assert.deepEqual(lab.errors, []);
  });

  test('a narrow window moves the last tools into More, with the auto-hide switch and the badges', async () => {
    backend({ toolbar: 'top' });
    const page = await mainWindow({ width: 900, height: 700 });
    await connect(page, [hello('linux'), rights({ control: false })], { relayed: true });
    await page.locator('[data-more]').waitFor();
    const order = await page.$$eval('[data-bar="top"] [data-tool]', (els) => els.map((e) => e.dataset.tool));
    const hidden = await page.$$eval('[data-bar="top"] [data-toolbar-box]', ([box]) => {
      const top = box.getBoundingClientRect().top;
      return [...box.querySelectorAll('[data-tool]')].filter((e) => e.getBoundingClientRect().top - top >= box.clientHeight).map((e) => e.dataset.tool);
    });
    // the hidden tools are the end of the list, stats, volume and backdrop first
    assert.deepEqual(hidden, order.slice(order.length - hidden.length));
    for (const id of ['stats', 'volume', 'backdrop']) assert.ok(hidden.includes(id), `${id} not in More: ${hidden}`);

    await page.click('[data-more]');
    const listed = await page.$$eval('[data-menu-tool]', (els) => els.map((e) => e.dataset.menuTool));
    assert.deepEqual(listed, hidden.filter((id) => id !== 'stats'));
    assert.equal(await text(page, '[data-menu-autohide]'), 'Hide the tools automatically');
    assert.deepEqual(await page.$$eval('[data-menu-badge]', (els) => els.map((e) => e.dataset.menuBadge)), ['relayed', 'viewOnly']);
    assert.equal(await page.locator('[data-more-menu] [data-control="stats"]').count(), 1);

    await page.keyboard.press('Escape');
    await page.locator('[data-more-menu]').waitFor({ state: 'detached' });
    await page.click('[data-more]');
    await page.mouse.click(100, 650);
    await page.locator('[data-more-menu]').waitFor({ state: 'detached' });
  });

  test('overlays: waiting, screen unavailable by host system, the banner over a picture, ended, reconnecting', async () => {
    backend();
    const page = await mainWindow();
    await connect(page, [hello('linux')]);
    assert.equal(await text(page, '[data-overlay="waiting"]'), 'Waiting for the first picture...');
    await leave(page);

    const unavailable = {
      linux: 'The remote screen cannot be shown. It may be locked or asleep, or it runs a Wayland session: Tessaline needs an X11 (Xorg) session there.',
      macos: 'The remote screen cannot be shown. It may be locked or asleep, or Tessaline is not allowed to record the screen there: on that Mac, turn it on in System Settings, Privacy & Security, Screen Recording.',
      windows: 'The remote screen is locked or asleep. The picture comes back when it wakes up.'
    };
    for (const [os, want] of Object.entries(unavailable)) {
      await connect(page, [hello(os), { kind: 'screenUnavailable' }]);
      assert.equal(await text(page, '[data-overlay="unavailable"]'), want, os);
      if (os !== 'windows') await leave(page);
    }
    // frames end the overlay; a later event shows the banner over the picture
    await picture(page);
    assert.equal(await page.locator('[data-overlay]').count(), 0);
    await lab.sessionEvent({ kind: 'screenUnavailable' });
    assert.equal(await text(page, '[data-screen-banner]'), unavailable.windows);
    assert.equal(await page.locator('[data-overlay]').count(), 0);

    for (const [reason, want] of [
      ['host_disconnected', 'Session ended: The remote device ended the session'],
      ['zzz', 'Session ended: Something went wrong']
    ]) {
      await lab.sessionEvent({ kind: 'closed', reason });
      assert.equal(await text(page, '[data-overlay="closed"] p'), want);
      assert.equal(await page.locator('[data-screen-banner]').count(), 0);
      await page.click('[data-overlay="closed"] button');
      await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
      if (reason === 'host_disconnected') await connect(page, [hello('linux')]);
    }

    // a host that restarts leaves a grant: the session waits for it
    lab.on('presence', () => [true]);
    await connect(page, [hello('linux'), { kind: 'reconnectGrant', secret: 's', validSecs: 300 }]);
    await lab.sessionEvent({ kind: 'closed', reason: 'host_restart' });
    assert.equal(await text(page, '[data-overlay="reconnecting"] p'), 'The computer is restarting; you will be connected again when it is back…');
    await page.click('[data-overlay="reconnecting"] button');
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    assert.deepEqual(await page.evaluate(() => [window.__tlSession.reconnecting, window.__tlSession.active]), [false, false]);
    assert.deepEqual(lab.errors, []);
  });

  test('one overlay at a time: a stream this system cannot decode before the screen and waiting notices', async () => {
    backend();
    const page = await mainWindow();
    const undecodable = { kind: 'videoConfig', codec: 'xyz.0', description: [], width: 320, height: 240 };
    for (const [name, events] of [
      ['before any picture', [hello('linux'), undecodable]],
      ['with the screen unavailable', [hello('linux'), { kind: 'screenUnavailable' }, undecodable]]
    ]) {
      await connect(page, events);
      await page.locator('[data-overlay="unsupported"]').waitFor();
      assert.deepEqual(await page.$$eval('[data-overlay]', (els) => els.map((e) => e.dataset.overlay)), ['unsupported'], name);
      assert.equal(await text(page, '[data-overlay="unsupported"]'), 'This system cannot decode the video stream', name);
      assert.equal(await page.getByText('Waiting for the first picture...').count(), 0, name);
      assert.equal(await page.getByText('This system cannot decode the video stream').count(), 1, name);
      await leave(page);
    }
    // the end of the session goes over it
    await connect(page, [hello('linux'), undecodable]);
    await page.locator('[data-overlay="unsupported"]').waitFor();
    await lab.sessionEvent({ kind: 'closed', reason: 'host_disconnected' });
    await page.locator('[data-overlay="closed"]').waitFor();
    assert.deepEqual(await page.$$eval('[data-overlay]', (els) => els.map((e) => e.dataset.overlay)), ['closed']);
    assert.equal(await page.getByText('This system cannot decode the video stream').count(), 0);
  });

  test('statistics: rates, latency colours and the connected time', async () => {
    await lab.context.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
    backend();
    const page = await mainWindow();
    await page.clock.pauseAt(new Date('2026-03-01T10:01:00Z'));
    await connect(page, [hello('linux')]);
    const stat = (name) => text(page, `[data-vertical-toolbar] [data-stat="${name}"]`);
    const tone = () => page.getAttribute('[data-vertical-toolbar] [data-stat="latency"]', 'data-tone');
    assert.equal(await stat('bitrate'), '- Mbps');
    assert.equal(await tone(), 'grey');

    const rows = [
      [950, 59, '950 kbps', 'green'],
      [12500, 150, '12.5 Mbps', 'red'],
      [4000, 100, '4.0 Mbps', 'amber']
    ];
    for (const [kbps, rtt, want, colour] of rows) {
      await lab.sessionEvent({ kind: 'stats', bitrateKbps: kbps, rttMs: rtt });
      assert.equal(await stat('bitrate'), want);
      assert.equal(await stat('latency'), `${rtt} ms`);
      assert.equal(await tone(), colour);
    }

    await page.clock.fastForward(65_000);
    await page.locator('[data-connected-time]', { hasText: /^1:05$/ }).waitFor();
    await page.clock.fastForward(3660_000);
    await page.locator('[data-connected-time]', { hasText: /^1:02:05$/ }).waitFor();

    // a lost connection stops the clock
    await lab.sessionEvent({ kind: 'closed', reason: 'connection_lost' });
    await page.locator('[data-overlay="closed"]').waitFor();
    await page.clock.fastForward(10_000);
    assert.equal(await text(page, '[data-connected-time]'), '1:02:05');
  });

  test('auto-hide: the bars leave after 3000 ms, stay while a drop-down is open, come back from the edge', async () => {
    await lab.context.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
    backend({ toolbar: 'top', autoHideBar: true });
    const page = await mainWindow({ width: 1800, height: 800 });
    await page.clock.pauseAt(new Date('2026-03-01T10:01:00Z'));
    await page.mouse.move(700, 500);
    await connect(page, [hello('linux')]);
    const hidden = () => page.locator('[data-bar="top"]').evaluate((e) => e.hasAttribute('data-hidden'));

    await page.clock.runFor(2990);
    assert.equal(await hidden(), false);
    await page.clock.runFor(20);
    assert.equal(await hidden(), true);

    // 200 ms in the top zone is not enough; 300 ms is
    await page.mouse.move(700, 20);
    await page.clock.runFor(200);
    await page.mouse.move(700, 500);
    await page.clock.runFor(500);
    assert.equal(await hidden(), true);
    await page.mouse.move(700, 20);
    await page.clock.runFor(310);
    assert.equal(await hidden(), false);

    // any drop-down of the bar open keeps the bars
    const screens = [
      { x: 0, y: 0, width: 1920, height: 1080, primary: true, current: true },
      { x: 1920, y: 0, width: 1280, height: 1024, primary: false, current: false }
    ];
    await lab.sessionEvent({ kind: 'displays', displays: screens });
    await page.locator('[data-bar="top"] [data-control="display"]').waitFor();
    for (const opener of ['[data-control="backdrop"] input', '[data-control="quality"] button', '[data-control="display"] button']) {
      await page.mouse.move(700, 20);
      await page.clock.runFor(310);
      assert.equal(await hidden(), false, opener);
      await page.click(`[data-bar="top"] ${opener}`);
      await page.locator('[data-bar="top"] [data-combo-open]').waitFor();
      await page.mouse.move(100, 700);
      await page.clock.runFor(5000);
      assert.equal(await hidden(), false, opener);
      await page.keyboard.press('Escape');
      await page.locator('[data-bar="top"] [data-combo-open]').waitFor({ state: 'detached' });
      await page.clock.runFor(1300);
      assert.equal(await hidden(), true, opener);
    }

    // in a window the zone is 24 px, in full screen 8 px
    await page.mouse.move(700, 30);
    await page.clock.runFor(400);
    assert.equal(await hidden(), true);
    await page.mouse.move(700, 20);
    await page.clock.runFor(310);
    assert.equal(await hidden(), false);
    await page.click('[data-bar="top"] [data-tool="fullscreen"] button');
    assert.deepEqual(lab.callsOf('plugin:window|set_fullscreen').map((c) => c.args.value), [true]);
    await page.mouse.move(700, 500);
    await page.clock.runFor(1300);
    assert.equal(await hidden(), true);
    await page.mouse.move(700, 20);
    await page.clock.runFor(400);
    assert.equal(await hidden(), true);
    await page.mouse.move(700, 5);
    await page.clock.runFor(310);
    assert.equal(await hidden(), false);
  });

  test('pointers: a shape too large falls back to the default, the arrow sits at the placed position', async () => {
    backend({ toolbar: 'top', showCursor: true });
    // an area of 960 × 720 under the 56 px top bar shows the 320 × 240 picture at 3×
    const page = await mainWindow({ width: 960, height: 776 });
    await connect(page, [hello('linux'), rights({ control: true })]);
    await picture(page);
    const area = await page.locator('[data-picture-area]').boundingBox();
    assert.deepEqual([area.width, area.height], [960, 720]);

    await lab.sessionEvent({ kind: 'cursor', x: 0.5, y: 0.25, visible: true });
    const arrow = page.locator('[data-host-pointer="arrow"]');
    const box = await arrow.boundingBox();
    assert.deepEqual([box.x - area.x, box.y - area.y], [480, 180]);

    const shape = (id, size) => ({
      kind: 'cursorShape',
      id,
      width: size,
      height: size,
      hotX: 1,
      hotY: 1,
      displayWidth: 320,
      rgba: Array.from({ length: size * size * 4 }, (_, i) => (i % 4 === 3 ? 255 : 0))
    });
    const cursor = () => page.locator('[data-testid="video-canvas"]').evaluate((c) => c.style.cursor);
    await lab.sessionEvent(shape('7', 32));
    await page.waitForFunction(() => document.querySelector('[data-testid="video-canvas"]').style.cursor.startsWith('url('));
    assert.match(await cursor(), /^url\(.+\) 3 3, default$/);
    await lab.sessionEvent(shape('8', 64));
    await page.waitForFunction(() => document.querySelector('[data-testid="video-canvas"]').style.cursor === '');
    // the host pointer is drawn with the shape, scaled with the picture
    const drawn = await page.locator('[data-host-pointer="shape"]').boundingBox();
    assert.deepEqual([drawn.width, drawn.height, drawn.x - area.x, drawn.y - area.y], [192, 192, 477, 177]);
  });

  test('an android host: the picture box, its buttons and their keys', async () => {
    backend({ toolbar: 'top' });
    const page = await mainWindow({ width: 1000, height: 856 });
    await connect(page, [hello('android'), rights({ control: true })]);
    await picture(page);
    const box = await page.locator('[data-picture-box]').boundingBox();
    assert.deepEqual([box.width, box.height], [872, 752]);
    for (const key of ['BrowserBack', 'GoHome', 'AppSwitch']) await page.click(`[data-phone-key="${key}"]`);
    assert.deepEqual(
      lab.callsOf('viewer_input').map((c) => [c.args.event.Key.key, c.args.event.Key.down]),
      [['BrowserBack', true], ['BrowserBack', false], ['GoHome', true], ['GoHome', false], ['AppSwitch', true], ['AppSwitch', false]]
    );
    await lab.sessionEvent(rights({ control: false }));
    for (const key of ['BrowserBack', 'GoHome', 'AppSwitch']) assert.equal(await page.locator(`[data-phone-key="${key}"]`).isDisabled(), true);
  });

  test('printing and notices: "Don\'t print" turns printing off; a notice replaces the last and goes after 6000 ms', async () => {
    await lab.context.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
    backend();
    const page = await mainWindow();
    await connect(page, [hello('linux'), { kind: 'manageable', actions: ['print'] }]);
    await page.clock.pauseAt(new Date('2026-03-01T10:01:00Z'));
    await lab.sessionEvent({ kind: 'printAsk', name: 'Invoice <b>2</b>' });
    assert.equal(await text(page, '[data-print-ask] p'), 'Print "Invoice <b>2</b>" from the remote computer on your printer?');
    assert.equal(await page.locator('[data-print-ask] b').count(), 0);
    await page.click('[data-print-ask] >> text=Don\'t print');
    await page.locator('[data-print-ask]').waitFor({ state: 'detached' });
    assert.deepEqual(lab.callsOf('viewer_print_answer').map((c) => c.args), [{ yes: false }]);
    assert.deepEqual(lab.callsOf('viewer_printing').map((c) => c.args).at(-1), { on: false });
    assert.equal(await page.evaluate(() => window.__tlSession.tools.printOn), false);

    await lab.sessionEvent({ kind: 'printed', name: 'a.pdf', error: null });
    assert.equal(await text(page, '[data-notice]'), '"a.pdf" was sent to your printer');
    await page.clock.runFor(3000);
    await lab.sessionEvent({ kind: 'privacyOff' });
    assert.equal(await text(page, '[data-notice]'), 'The person at the remote computer turned off privacy mode.');
    assert.equal(await page.locator('[data-notice]').count(), 1);
    await page.clock.runFor(5990);
    assert.equal(await page.locator('[data-notice]').count(), 1);
    await page.clock.runFor(20);
    assert.equal(await page.locator('[data-notice]').count(), 0);
  });

  test('screenshot: a PNG of the picture’s real size (its canvas painted smaller) for the partner, the folder in a toast; a failure says so', async () => {
    backend();
    let fail = false;
    lab.on('save_screenshot', () => {
      if (fail) throw 'disk_full';
      return '/home/ann/Pictures/Tessaline/shot.png';
    });
    const page = await mainWindow();
    await connect(page, [hello('linux')]);
    const c = await picture(page, 'green1080');
    const canvas = await page.$eval('[data-testid="video-canvas"]', (e) => [e.width, e.height]);
    assert.ok(canvas[0] < c.width && canvas[1] < c.height, `canvas ${canvas}`);
    await page.click('[data-vertical-toolbar] [data-tool="screenshot"]');
    await page.locator('[data-saved-toast]').waitFor();
    const [call] = lab.callsOf('save_screenshot');
    assert.equal(call.options.headers['x-partner'], ID);
    const png = Buffer.from(call.args.__bytes);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [c.width, c.height]);
    assert.equal(await text(page, '[data-saved-folder]'), 'Tessaline');
    assert.equal(await page.getAttribute('[data-saved-folder]', 'title'), '/home/ann/Pictures/Tessaline/shot.png');
    await page.click('[data-saved-toast] button');
    assert.deepEqual(lab.callsOf('reveal_download').map((x) => x.args), [{ path: '/home/ann/Pictures/Tessaline/shot.png' }]);

    fail = true;
    await page.click('[data-vertical-toolbar] [data-tool="screenshot"]');
    await page.locator('[data-notice]', { hasText: 'Something went wrong' }).waitFor();
  });

  test('the larger-screen tool names its next step: larger, even larger twice, then normal again', async () => {
    backend();
    const page = await mainWindow();
    await connect(page, [hello('linux'), rights({ control: true })]);
    await picture(page);
    const fit = '[data-vertical-toolbar] [data-tool="fit"]';
    const seen = [];
    for (let step = 0; step < 4; step++) {
      seen.push(await page.getAttribute(fit, 'aria-label'));
      await page.click(fit);
      while (lab.callsOf('viewer_fit_screen').length < step + 1) await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(seen, ['Larger screen', 'Even larger', 'Even larger', 'Normal screen']);
    assert.deepEqual(lab.callsOf('viewer_fit_screen').map((c) => c.args.height), [1080, 900, 720, 0]);
  });

  test('tooltips of the bars show on rest, go on a press, and never over the More menu or a dialog', async () => {
    await lab.context.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
    backend({ toolbar: 'top' });
    const page = await mainWindow({ width: 900, height: 700 });
    await connect(page, [hello('linux'), rights({ control: true })]);
    await page.clock.pauseAt(new Date('2026-03-01T10:01:00Z'));
    await page.locator('[data-more]').waitFor();
    const tips = () => page.$$eval('[role="tooltip"]', (els) => els.map((e) => e.textContent));
    const rest = async (selector) => {
      await page.hover(selector);
      await page.clock.runFor(600);
    };
    const full = '[data-bar="top"] [data-tool="fullscreen"] button';
    // the engine's own tooltip could not be taken away: none of these buttons has one
    assert.equal(await page.locator(`${full}[title], [data-more][title], [data-settings][title]`).count(), 0);

    await rest(full);
    assert.deepEqual(await tips(), ['Full screen']);
    await page.mouse.down();
    assert.deepEqual(await tips(), []);
    await page.mouse.up();

    await rest('[data-more]');
    assert.deepEqual(await tips(), ['More']);
    await page.click('[data-more]');
    await page.locator('[data-more-menu]').waitFor();
    assert.deepEqual(await tips(), []);
    await rest(full);
    await rest('[data-settings]');
    assert.deepEqual(await tips(), []);
    await page.keyboard.press('Escape');
    await page.locator('[data-more-menu]').waitFor({ state: 'detached' });

    // the pointer still rests on Settings, where the menu kept its tip away: it comes back on entering again
    await page.mouse.move(450, 650);
    await rest('[data-settings]');
    assert.deepEqual(await tips(), ['Settings']);
    await page.click('[data-disconnect]');
    await page.locator('.tl-dialog', { hasText: 'Disconnect?' }).waitFor();
    const b = await page.locator(full).boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.clock.runFor(600);
    assert.deepEqual(await tips(), []);
  });

  test('at 920 px every item of each toolbar lies inside its bar, the larger-screen tool included', async () => {
    for (const toolbar of ['top', 'bottom', 'right', 'left']) {
      backend({ toolbar });
      const page = await mainWindow({ width: 920, height: 700 });
      await connect(page, [hello('windows'), rights(ALL), { kind: 'manageable', actions: ['print'] }]);
      await picture(page);
      for (const step of [0, 1]) {
        if (step === 1) {
          await page.evaluate(() => window.__tlSession.layout.stepFit());
          await page.locator(`[data-bar="${toolbar}"] [data-tool="fitReset"]`).waitFor({ state: 'attached' });
        }
        // the overflow is measured on the next frame after a change of the tool list
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const spilled = await page.$$eval(`[data-bar="${toolbar}"]`, ([bar]) => {
          const b = bar.getBoundingClientRect();
          const box = bar.querySelector('[data-toolbar-box]').getBoundingClientRect();
          const out = [];
          for (const el of bar.querySelectorAll('[data-tool], [data-tool] *, [data-more], [data-settings], [data-disconnect]')) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.top >= box.bottom - 1) continue; // a wrapped or hidden line: in More
            if (r.left < b.left - 0.5 || r.right > b.right + 0.5) out.push(el.closest('[data-tool]')?.dataset.tool ?? el.tagName);
            else if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis') out.push(`${el.closest('[data-tool]')?.dataset.tool} text`);
          }
          return out;
        });
        assert.deepEqual(spilled, [], `${toolbar}, step ${step}`);
      }
      await leave(page);
    }
  });

  test('names and chat lines holding markup show as characters', async () => {
    backend();
    const page = await mainWindow();
    await connect(page, [hello('linux', { hostName: '<b>Box</b>' })]);
    assert.equal(await text(page, '[data-host-label]'), '<b>Box</b>');
    await lab.sessionEvent({ kind: 'chat', text: '<img src=x onerror=alert(1)>hi' });
    await page.locator('[data-chat-overlay]', { hasText: '<img src=x onerror=alert(1)>hi' }).waitFor();
    assert.equal(await page.locator('[data-session-view] b, [data-chat-overlay] img').count(), 0);
  });

  test('title, fingerprint tooltip, and disconnecting from full screen', async () => {
    backend({}, [{ id: 123456789, alias: 'Office' }]);
    const page = await mainWindow();
    await connect(page, []);
    assert.equal(await page.getAttribute('[data-id-line]', 'title'), null);
    assert.equal(await text(page, '[data-host-label]'), 'Office');
    await lab.sessionEvent(hello('linux', { fingerprint: 'aa:bb:cc' }));
    await page.waitForFunction(() => document.querySelector('[data-id-line]').title === 'Key fingerprint: aa:bb:cc');

    await lab.sessionEvent({ kind: 'deviceScreen', on: true });
    await lab.sessionEvent({ kind: 'shownApp', app: 'Notes', title: 'todo.txt', icon: null });
    await page.locator('[data-title-bar]').waitFor();
    assert.equal(lab.callsOf('plugin:window|set_title').at(-1).args.value, 'Notes (Office)');
    await lab.sessionEvent({ kind: 'deviceScreen', on: false });
    await page.locator('[data-title-bar]').waitFor({ state: 'detached' });
    assert.equal(lab.callsOf('plugin:window|set_title').at(-1).args.value, 'Tessaline');

    await page.click('[data-vertical-toolbar] [data-tool="fullscreen"]');
    assert.deepEqual(lab.callsOf('plugin:window|set_fullscreen').map((c) => c.args.value), [true]);
    await page.click('[data-disconnect]');
    await page.locator('.tl-dialog', { hasText: 'Disconnect?' }).waitFor();
    await page.click('.tl-dialog [data-confirm]');
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    assert.deepEqual(lab.callsOf('plugin:window|set_fullscreen').map((c) => c.args.value), [true, false]);
    assert.equal(lab.callsOf('viewer_disconnect').length, 1);
    assert.equal(lab.callsOf('plugin:window|set_title').at(-1).args.value, 'Tessaline');
  });
});
