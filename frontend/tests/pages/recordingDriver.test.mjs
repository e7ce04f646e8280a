// The session view's recordings against a scripted backend session, timers on the page clock:
// the record tile starts, keeps alive, pauses, splits and stops recordings that the backend
// writes; a required recording holds input until it runs and ends the session when it cannot.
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
const PATH = '/home/ada/Downloads/Tessaline/a.mp4';
const HELLO = { kind: 'hello', hostName: 'Office', os: 'windows', fingerprint: '', historyStarted: null };
const RIGHTS = { kind: 'permissions', permissions: { control: true, download: true, upload: true, sound: true, microphone: true, admin: true } };
const policyAnswer = (policy) => ({ account: 'ada@example.com', fresh: true, known: true, policy, team: true, teamId: 7, upload: false });
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const waitFor = async (f, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!(await f())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
};

/** A command whose answers the test gives: each call waits for `answer` or `fail`. */
function held(cmd) {
  const waiting = [];
  lab.on(cmd, () => new Promise((resolve, reject) => waiting.push({ resolve, reject })));
  return {
    waiting: () => waiting.length,
    answer: (value) => waiting.shift().resolve(value),
    fail: (code) => waiting.shift().reject(code)
  };
}

/** The recording commands, answering as a working backend does. */
function recorderBackend() {
  lab.on('recording_start', () => PATH);
  for (const cmd of ['recording_confirm', 'recording_stream', 'recording_stream_pause', 'recording_alive', 'recording_cancel', 'recording_chunk', 'reveal_download']) {
    lab.on(cmd, () => null);
  }
  lab.on('recording_stop', () => true);
}

/** A main window with a session to the host, its picture shown, its policy `policy`; the page clock paused.
 *  `toolbar` places the session's toolbar; `program` connects in program mode to that program. */
async function session(policy = 'optional', { toolbar = 'right', program = null } = {}) {
  lab.on('recording_policy', () => policyAnswer(policy));
  lab.on('get_settings', () => ({ viewer: { toolbar } }));
  lab.on('recent_list', () => []);
  for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'team_org', 'viewer_set_video_codecs', 'viewer_printing']) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  lab.on('plugin:window|set_title', () => null);
  lab.on('plugin:window|set_fullscreen', () => null);
  lab.on('plugin:window|is_fullscreen', () => false);
  if (program) programWindow();
  await lab.context.clock.install();
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  const version = program ? [{ event: { kind: 'hostVersion', version: '2.1.0' } }] : [];
  lab.scriptSession([{ event: HELLO }, ...version, { event: RIGHTS }, { answer: false }]);
  await page.evaluate(
    ([id, program]) => {
      if (program) window.__tlSession.screen.programNext = { id, want: program, host: 'Office', icon: null };
      void window.__tlSession.connect(id, null, false);
    },
    [ID, program]
  );
  await page.locator('[data-session-view]').waitFor();
  if (program) {
    await lab.sessionEvent({ kind: 'deviceScreen', on: true });
    await lab.sessionEvent({ kind: 'apps', apps: [{ id: 1, name: program, icon: null }] });
    await lab.sessionEvent({ kind: 'shownApp', app: program, title: '', icon: null });
    await waitFor(() => page.evaluate(() => window.__tlSession.screen.appMode?.phase === 'open'));
  }
  const c = clip('blue320');
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, 1)));
  await page.locator('[data-picture-area][data-picture]').waitFor();
  await pauseClock(page);
  return { page };
}

/** What program mode asks of the host and of the window. */
function programWindow() {
  for (const cmd of ['viewer_device_screen', 'viewer_app_only', 'viewer_open_app', 'viewer_show_window', 'viewer_list_apps', 'viewer_list_windows', 'viewer_quit_shown', 'set_app_icon']) {
    lab.on(cmd, () => null);
  }
  const size = { width: 1000, height: 700 };
  const seam = {
    is_maximized: false,
    scale_factor: 1,
    outer_position: { x: 10, y: 20 },
    outer_size: size,
    inner_size: size,
    current_monitor: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, workArea: { x: 0, y: 40, width: 1920, height: 1040 }, scaleFactor: 1 }
  };
  for (const op of ['set_size', 'set_position', 'minimize', 'toggle_maximize', 'start_dragging', 'set_decorations', 'set_background_color']) {
    lab.on(`plugin:window|${op}`, () => null);
  }
  for (const [op, answer] of Object.entries(seam)) lab.on(`plugin:window|${op}`, () => answer);
}

/** Pauses the page clock a little ahead of its time (which runs on while this is asked). */
async function pauseClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 500);
      return;
    } catch (e) {
      if (!String(e).includes('to the past')) throw e;
    }
  }
}

const tile = (page) => page.locator('[data-vertical-toolbar] [data-tool="record"] button');
const count = (cmd) => lab.callsOf(cmd).length;
const argsOf = (cmd) => lab.callsOf(cmd).map((c) => c.args);

async function startRecording(page) {
  const before = count('recording_stream');
  await waitFor(() => tile(page).isEnabled());
  await tile(page).click();
  await waitFor(() => count('recording_stream') > before);
  await page.locator('[data-vertical-toolbar] [data-record="on"]').waitFor();
  return lab.callsOf('recording_stream').at(-1).args.id;
}

const servedNow = served('recording_start');
const recording = { skip: !servedNow && 'the recording commands are not served yet' };

describe('session recording', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    assert.equal(count('recording_chunk'), 0, 'the backend writes the recording; the page sends no chunks');
    await lab.close();
  });

  test('optional: start, keep-alive one at a time, stop, the saved notice and Show', recording, async () => {
    recorderBackend();
    const alive = held('recording_alive');
    const { page } = await session('optional');
    assert.equal(await tile(page).getAttribute('aria-label'), 'Record');
    const id = await startRecording(page);
    assert.match(id, UUID);
    const [start] = argsOf('recording_start');
    assert.equal(start.id, id);
    assert.equal(start.ext, 'mp4');
    assert.equal(start.partner, ID);
    assert.deepEqual({ ...start.opening, at: typeof start.opening.at }, { at: 'number', account: 'ada@example.com', team: 7 });
    assert.deepEqual(argsOf('recording_confirm'), [{ id }]);
    assert.equal(await tile(page).getAttribute('aria-label'), 'Stop recording');
    assert.equal(await page.locator('[data-vertical-toolbar] [data-record-short]').innerText(), '0:00 · Stop');

    // A keep-alive a second; none while one waits for its answer (answers take 2500 ms).
    for (let s = 1; s <= 6; s += 1) {
      await page.clock.runFor(1000);
      if (s % 3 === 0) {
        await waitFor(() => alive.waiting() === 1);
        alive.answer(null);
      }
    }
    assert.equal(alive.waiting(), 0);
    assert.deepEqual(argsOf('recording_alive'), [{ id }, { id }]);
    await page.clock.runFor(1000);
    await waitFor(() => alive.waiting() === 1);
    alive.answer(null);
    // 7 s in; the elapsed time follows a clock of whole seconds.
    await page.locator('[data-vertical-toolbar] [data-record-short]', { hasText: /^0:0[67] · Stop$/ }).waitFor();

    await tile(page).click();
    await waitFor(() => count('recording_stop') === 1);
    assert.deepEqual(argsOf('recording_stop'), [{ id, incomplete: false }]);
    const toast = page.locator('[data-saved-toast]');
    await toast.waitFor();
    assert.match(await toast.innerText(), /Recording saved/);
    assert.equal(await toast.locator('[data-saved-folder]').innerText(), 'Tessaline');
    await toast.getByRole('button', { name: 'Show' }).click();
    await toast.waitFor({ state: 'detached' });
    assert.deepEqual(argsOf('reveal_download'), [{ path: PATH }]);
    assert.equal(await tile(page).getAttribute('aria-label'), 'Record');

    // The notice leaves by itself 6000 ms after it came.
    await startRecording(page);
    await tile(page).click();
    await toast.waitFor();
    await page.clock.runFor(5900);
    assert.equal(await toast.count(), 1);
    await page.clock.runFor(200);
    await toast.waitFor({ state: 'detached' });

    // A recording that got nothing is no file: no notice.
    lab.on('recording_stop', () => false);
    await startRecording(page);
    await tile(page).click();
    await waitFor(() => count('recording_stop') === 3);
    await page.clock.runFor(100);
    assert.equal(await toast.count(), 0);
    assert.equal(await page.locator('[data-notice]').count(), 0);
  });

  test('required: input is held until the recording runs; a start that fails ends the session', recording, async () => {
    recorderBackend();
    const start = held('recording_start');
    const { page } = await session('required');
    await waitFor(() => start.waiting() === 1);
    assert.equal(await tile(page).getAttribute('aria-label'), 'Record');
    await page.locator('[data-picture-box]').click();
    await page.keyboard.press('a');
    await page.clock.runFor(500);
    assert.equal(count('viewer_input'), 0, 'nothing reaches the host while held');
    assert.equal(lab.callsOf('viewer_hold').at(-1).args.on, true);
    assert.equal(await page.evaluate(() => window.__tlSession.inputHeld), true);

    start.fail('disk_full');
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    await page
      .locator('[data-connect-error]', { hasText: 'This session could not be recorded, and your team requires a recording.' })
      .waitFor();
    assert.equal(await page.evaluate(() => window.__tlSession.closedReason), 'recording_required');
    assert.ok(lab.callsOf('viewer_hold').every((c) => c.args.on === true));
  });

  test('required: once the recording runs input flows, and it cannot be stopped', recording, async () => {
    recorderBackend();
    const { page } = await session('required');
    await waitFor(() => count('recording_stream') === 1);
    await waitFor(() => lab.callsOf('viewer_hold').at(-1).args.on === false);
    assert.equal(await tile(page).getAttribute('aria-label'), 'Your team requires this session to be recorded');
    assert.equal(await tile(page).isDisabled(), true);
    await page.locator('[data-picture-box]').click();
    await page.keyboard.press('a');
    await waitFor(() => count('viewer_input') > 0);
  });

  test('"off" disables the tile and stops a running recorder; a reconnect pauses and resumes', recording, async () => {
    recorderBackend();
    const { page } = await session('optional');
    const id = await startRecording(page);

    // The connection comes back: paused until its policy is known, then resumed.
    const policy = held('recording_policy');
    await page.evaluate(() => (window.__tlSession.connection += 1));
    await waitFor(() => count('recording_stream_pause') === 1);
    assert.deepEqual(argsOf('recording_stream_pause'), [{ paused: true }]);
    await waitFor(() => policy.waiting() === 1);
    policy.answer(policyAnswer('optional'));
    await waitFor(() => count('recording_stream_pause') === 2);
    assert.deepEqual(argsOf('recording_stream_pause')[1], { paused: false });
    assert.equal(count('recording_stop'), 0);

    // The team turns recording off.
    await page.evaluate(() => (window.__tlSession.connection += 1));
    await waitFor(() => policy.waiting() === 1);
    policy.answer(policyAnswer('off'));
    await waitFor(() => count('recording_stop') === 1);
    assert.deepEqual(argsOf('recording_stop'), [{ id, incomplete: false }]);
    await waitFor(async () => (await tile(page).getAttribute('aria-label')) === 'Recording is turned off by your team');
    assert.equal(await tile(page).isDisabled(), true);
  });

  test('splits start a new recording; a silent start is cancelled; a closed recording stops as incomplete', recording, async () => {
    recorderBackend();
    const { page } = await session('optional');
    const first = await startRecording(page);

    // A split of another recording changes nothing.
    await lab.emit('recording-split', 'another-id');
    await page.clock.runFor(100);
    assert.equal(count('recording_stop'), 0);

    // A split of this one: a stop, then a start with a new id once the stop is answered.
    const stop = held('recording_stop');
    await lab.emit('recording-split', first);
    await waitFor(() => stop.waiting() === 1);
    assert.deepEqual(argsOf('recording_stop'), [{ id: first, incomplete: false }]);
    await page.clock.runFor(100);
    assert.equal(count('recording_start'), 1, 'the next start waits for the stop');
    stop.answer(true);
    await waitFor(() => count('recording_stream') === 2);
    const second = lab.callsOf('recording_stream')[1].args.id;
    assert.notEqual(second, first);
    assert.deepEqual(lab.callsOf('recording_start').map((c) => c.args.id), [first, second]);

    // The backend closed it: stopped as incomplete, one notice.
    lab.on('recording_alive', () => {
      throw 'recording_closed';
    });
    lab.on('recording_stop', () => {
      throw 'recording_closed';
    });
    await page.clock.runFor(1000);
    await waitFor(() => count('recording_stop') === 2);
    assert.deepEqual(argsOf('recording_stop')[1], { id: second, incomplete: true });
    await page.locator('[data-notice]', { hasText: 'Something went wrong' }).waitFor();
    await page.clock.runFor(3000);
    assert.equal(count('recording_stop'), 2);
    assert.equal(await page.locator('[data-notice]').count(), 1);
    await page.locator('[data-vertical-toolbar] [data-record="off"]').waitFor();

    // A start that gets no answer in 30 s is cancelled under its id.
    lab.on('recording_start', () => new Promise(() => {}));
    await tile(page).click();
    await waitFor(() => count('recording_start') === 3);
    const silent = lab.callsOf('recording_start')[2].args.id;
    await page.clock.runFor(29_900);
    assert.equal(count('recording_cancel'), 0);
    await page.clock.runFor(200);
    await waitFor(() => count('recording_cancel') === 1);
    assert.deepEqual(argsOf('recording_cancel'), [{ id: silent }]);
  });

  test('the More menu\'s record entry starts and stops like the tile, with the elapsed time', recording, async () => {
    recorderBackend();
    const { page } = await session('optional', { toolbar: 'top' });
    // a narrow window leaves no room for the record tool in the bar
    await page.setViewportSize({ width: 420, height: 700 });
    const more = page.locator('[data-more]');
    await more.waitFor();
    const entry = page.locator('[data-more-menu] [data-menu-tool="record"] button');
    await more.click();
    assert.equal(await entry.getAttribute('data-record'), 'off');
    assert.equal(await entry.innerText(), 'Record');
    await entry.click();
    await page.locator('[data-more-menu]').waitFor({ state: 'detached' });
    await waitFor(() => count('recording_stream') === 1);
    const id = lab.callsOf('recording_stream')[0].args.id;
    assert.deepEqual(argsOf('recording_confirm'), [{ id }]);

    await page.clock.runFor(3000);
    await more.click();
    await page.locator('[data-more-menu] [data-menu-tool="record"] [data-record="on"]').waitFor();
    assert.match(await entry.innerText(), /^Stop recording\s+0:0[23] · Stop$/);
    await entry.click();
    await waitFor(() => count('recording_stop') === 1);
    assert.deepEqual(argsOf('recording_stop'), [{ id, incomplete: false }]);
    await page.locator('[data-saved-toast]').waitFor();
    await more.click();
    await page.locator('[data-more-menu] [data-menu-tool="record"] [data-record="off"]').waitFor();
  });

  test('the program bar\'s record entry starts and stops recordings; under "off" it starts none', recording, async () => {
    recorderBackend();
    const { page } = await session('optional', { program: 'Notes' });
    const openMenu = async () => {
      await page.mouse.move(100, 3);
      await page.locator('[data-program-bar]:not([data-hidden])').waitFor();
      await page.click('[data-bar-more]');
      await page.locator('[data-bar-menu]').waitFor();
    };
    const entry = page.locator('[data-bar-menu] [data-bar-item="record"]');
    await openMenu();
    assert.equal(await entry.innerText(), 'Record');
    await entry.click();
    await page.locator('[data-bar-menu]').waitFor({ state: 'detached' });
    await waitFor(() => count('recording_stream') === 1);
    const id = lab.callsOf('recording_stream')[0].args.id;
    assert.equal(argsOf('recording_start')[0].partner, ID);

    await openMenu();
    await waitFor(async () => (await entry.innerText()) === 'Stop recording');
    await entry.click();
    await waitFor(() => count('recording_stop') === 1);
    assert.deepEqual(argsOf('recording_stop'), [{ id, incomplete: false }]);
    const toast = page.locator('[data-saved-toast]');
    await toast.waitFor();
    assert.equal(await toast.locator('[data-saved-folder]').innerText(), 'Tessaline');
    await page.clock.runFor(6100);
    await toast.waitFor({ state: 'detached' });

    // A team that turns recording off: the entry starts nothing.
    const policy = held('recording_policy');
    await page.evaluate(() => (window.__tlSession.connection += 1));
    await waitFor(() => policy.waiting() === 1);
    policy.answer(policyAnswer('off'));
    await page.clock.runFor(100);
    await openMenu();
    await entry.click();
    await page.clock.runFor(1000);
    assert.equal(count('recording_start'), 1);
  });
});

describe('the saved notice in the touch layout', () => {
  beforeEach(async () => {
    lab = await browser.lab({ viewport: { width: 390, height: 844 }, hasTouch: true });
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('title and picture, without the folder and without Show; it leaves by itself', async () => {
    lab.on('save_screenshot', () => PATH);
    lab.on('reveal_download', () => null);
    for (const cmd of ['viewer_phone_scale', 'viewer_phone_turn', 'viewer_watch_text_focus']) lab.on(cmd, () => null);
    await lab.context.addInitScript(() => localStorage.setItem('tessaline.mobile', '1'));
    const { page } = await session('optional');
    await page.locator('[data-touch-controls]').waitFor();
    await page.locator('[data-menu-button]').tap();
    await page.locator('[data-menu-item="shot"]').tap();
    const toast = page.locator('[data-saved-toast]');
    await toast.waitFor();
    assert.equal(await toast.innerText(), 'Screenshot saved');
    assert.equal(await toast.locator('img').count(), 1);
    assert.equal(await toast.locator('[data-saved-folder]').count(), 0);
    assert.equal(await toast.locator('button').count(), 0);
    await page.clock.runFor(6100);
    await toast.waitFor({ state: 'detached' });
    assert.deepEqual(argsOf('reveal_download'), []);
  });
});
