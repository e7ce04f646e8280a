// The session view's AI analysis capture against a scripted backend session, with chromium's own
// MediaRecorder: which sessions are captured and as what kind, the capture's size, the blanking
// after a password field, the chunks before the stop, and the order of captures across sessions.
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
const HELLO = { kind: 'hello', hostName: 'Office', os: 'windows', fingerprint: '', historyStarted: null };
const RIGHTS = { kind: 'permissions', permissions: { control: true, download: true, upload: true, sound: true, microphone: true, admin: true } };

const waitFor = async (f, ms = 60_000) => {
  const end = Date.now() + ms;
  while (!(await f())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
};

const count = (cmd) => lab.callsOf(cmd).length;
const index = (cmd, from = 0) => lab.calls.findIndex((c, i) => i >= from && c.cmd === cmd);
const lastIndex = (cmd) => lab.calls.findLastIndex((c) => c.cmd === cmd);
const hoursAsked = () => lab.callsOf('team_call').filter((c) => c.args.path === '/v1/ai/hours').length;

/** The backend of these sessions: the user's default kind `mine`, the account's AI answer `hours` (a failure when null). */
async function backend({ mine = 'off', hours = { team: null } } = {}) {
  // The capture canvases the page makes, for the tests to read their pixels.
  await lab.context.addInitScript(() => {
    const take = HTMLCanvasElement.prototype.captureStream;
    HTMLCanvasElement.prototype.captureStream = function (...args) {
      (window.__tlCaptures ??= []).push(this);
      return take.apply(this, args);
    };
  });
  lab.on('get_settings', () => ({ viewer: { toolbar: 'right', analysis: mine } }));
  lab.on('team_call', ({ path }) => {
    if (path === '/v1/ai/hours' && hours) return hours;
    throw 'signed_out';
  });
  lab.on('recent_list', () => []);
  for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'viewer_set_video_codecs', 'viewer_printing']) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  lab.on('plugin:window|set_title', () => null);
  lab.on('plugin:window|set_fullscreen', () => null);
  lab.on('plugin:window|is_fullscreen', () => false);
  lab.on('analysis_start', () => null);
  lab.on('analysis_chunk', () => null);
  lab.on('analysis_stop', () => null);
}

async function mainWindow() {
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  return page;
}

let seq = 1;
async function connect(page, picture = 'blue320') {
  lab.scriptSession([{ event: HELLO }, { event: RIGHTS }, { answer: false }]);
  await page.evaluate((id) => void window.__tlSession.connect(id, null, false), ID);
  await page.locator('[data-session-view]').waitFor();
  if (!picture) return;
  const c = clip(picture);
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, seq)));
  seq += c.frames.length;
  await page.locator('[data-picture-area][data-picture]').waitFor();
}

async function leave(page) {
  await page.evaluate(() => window.__tlSession.leave());
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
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

/** The middle pixel of the page's last capture canvas, and its size. */
const capturePixel = (page) =>
  page.evaluate(() => {
    const c = window.__tlCaptures.at(-1);
    const [r, g, b] = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
    return { width: c.width, height: c.height, black: r + g + b < 30 };
  });

const capturing = { skip: !served('analysis_start') && 'the analysis commands are not served yet' };

describe('analysis capture', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    assert.equal(count('viewer_ai_analysis') + count('ai_frame'), 0, 'the frame sampler stays off');
    await lab.close();
  });

  for (const [name, setup] of [
    ['the default "off" without a team', { mine: 'off', hours: { team: null } }],
    ['no AI answer (signed out)', { mine: 'analiz', hours: null }]
  ]) {
    test(`${name}: no capture`, capturing, async () => {
      await backend(setup);
      const page = await mainWindow();
      await connect(page);
      await waitFor(() => hoursAsked() === 1 && count('get_settings') > 0);
      await leave(page);
      assert.equal(count('analysis_start') + count('analysis_stop'), 0);
      assert.equal(await page.evaluate(() => (window.__tlCaptures ?? []).length), 0);
    });
  }

  test('the team\'s "ultra" wins; a 1080p picture is captured at 1280 × 720; the pill; the last chunk before the stop', capturing, async () => {
    await backend({ mine: 'analiz', hours: { team: { kind: 'ultra', forced: false } } });
    const page = await mainWindow();
    await connect(page, 'green1080');
    await waitFor(() => count('analysis_start') === 1);
    assert.deepEqual(lab.callsOf('analysis_start')[0].args, { kind: 'ultra', peerId: ID, peerName: 'Office', lang: 'en' });
    const pill = page.locator('[data-analysis-pill="ultra"]');
    await pill.waitFor();
    assert.equal(await pill.getAttribute('aria-label'), 'AI recording · Ultra');
    assert.equal(await pill.getAttribute('title'), 'AI recording · Ultra. When the session ends, it is analysed. The recording is deleted right after.');
    // the pill's clock in minutes and seconds (a loaded machine may paint 00:05 too briefly to be seen)
    await pill.locator('[data-analysis-time]', { hasText: /^00:0[5-9]$/ }).waitFor();
    const shot = await capturePixel(page);
    assert.deepEqual([shot.width, shot.height, shot.black], [1280, 720, false]);

    // The first 10-second chunk, then the session ends 3 s later.
    await waitFor(() => count('analysis_chunk') === 1);
    await pill.locator('[data-analysis-time]', { hasText: /^00:1[3-9]$/ }).waitFor();
    await leave(page);
    await waitFor(() => count('analysis_stop') === 1);
    assert.deepEqual(lab.callsOf('analysis_stop')[0].args, { lang: 'en', send: true });
    assert.equal(count('analysis_chunk'), 2, 'the recorder’s last chunk goes too');
    assert.ok(lastIndex('analysis_chunk') < index('analysis_stop'));
    assert.ok(lab.callsOf('analysis_chunk').every((c) => c.args.__bytes.length > 0));
    assert.equal(await pill.count(), 0);
  });

  test('a password field on the host blanks the capture, and for 4 s after', capturing, async () => {
    await backend({ mine: 'analiz', hours: { team: null } });
    await lab.context.clock.install();
    const page = await mainWindow();
    await connect(page);
    await pauseClock(page);
    while (count('analysis_start') === 0) await page.clock.runFor(250);
    await page.locator('[data-analysis-pill="analiz"]').waitFor();
    assert.equal((await capturePixel(page)).black, false);

    await lab.sessionEvent({ kind: 'textFocus', field: 'secret' });
    await page.clock.runFor(1000);
    assert.equal((await capturePixel(page)).black, true);
    await lab.sessionEvent({ kind: 'textFocus', field: 'none' });
    // Every runFor(1000) crosses one redraw: 1, 2 and 3 s after the last secret one stay black.
    for (let s = 1; s <= 3; s += 1) {
      await page.clock.runFor(1000);
      assert.equal((await capturePixel(page)).black, true, `${s} s after`);
    }
    await page.clock.runFor(1000);
    assert.equal((await capturePixel(page)).black, false);
  });

  test('leaving before the first picture calls nothing; the next start waits for the last stop', capturing, async () => {
    await backend({ mine: 'analiz', hours: { team: null } });
    const page = await mainWindow();
    await connect(page, null);
    await waitFor(() => hoursAsked() === 1);
    await leave(page);
    assert.equal(count('analysis_start') + count('analysis_stop'), 0);

    await connect(page);
    await waitFor(() => count('analysis_start') === 1);
    const stops = [];
    lab.on('analysis_stop', () => new Promise((resolve) => stops.push(resolve)));
    await leave(page);
    await waitFor(() => stops.length === 1);

    await connect(page);
    await waitFor(() => hoursAsked() === 3);
    // the picture is there; a capture that did not wait would start within a few polls
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await page.locator('[data-analysis-pill]').count(), 0);
    assert.equal(count('analysis_start'), 1, 'the second capture waits for the first one’s stop');
    stops[0](null);
    await waitFor(() => count('analysis_start') === 2);
    assert.ok(index('analysis_stop') < lastIndex('analysis_start'));
    await page.locator('[data-analysis-pill="analiz"]').waitFor();
  });
});
