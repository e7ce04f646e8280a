// The session view's recording policy against a scripted backend session: input is held until
// the policy of the connection is known, a policy that cannot be learnt ends the session, and an
// answer for a connection that is gone changes nothing.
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

const HELLO = { kind: 'hello', hostName: 'Office', os: 'windows', fingerprint: '', historyStarted: null };
const RIGHTS = { kind: 'permissions', permissions: { control: true, download: true, upload: true, sound: true, microphone: true, admin: true } };

const waitFor = async (f, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!f()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
};

/** A `recording_policy` whose answers the test gives: each call waits for the next `answer`. */
function heldPolicy() {
  const waiting = [];
  lab.on('recording_policy', () => new Promise((resolve, reject) => waiting.push({ resolve, reject })));
  return {
    asked: () => waiting.length,
    answer: (value) => waiting.shift().resolve(value),
    fail: (code) => waiting.shift().reject(code)
  };
}

async function session() {
  lab.on('get_settings', () => ({ viewer: { toolbar: 'right' } }));
  lab.on('recent_list', () => []);
  for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'team_org', 'viewer_set_video_codecs']) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  lab.on('plugin:window|set_title', () => null);
  lab.on('plugin:window|set_fullscreen', () => null);
  lab.on('plugin:window|is_fullscreen', () => false);
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  lab.scriptSession([{ event: HELLO }, { event: RIGHTS }, { answer: false }]);
  await page.evaluate(() => void window.__tlSession.connect('123456789', null, false));
  await page.locator('[data-session-view]').waitFor();
  const c = clip('blue320');
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, 1)));
  await page.locator('[data-picture-area][data-picture]').waitFor();
  return page;
}

const holds = () => lab.callsOf('viewer_hold').map((c) => c.args.on);
const index = (cmd, match = () => true) => lab.calls.findIndex((c) => c.cmd === cmd && match(c));

async function typeOnPicture(page) {
  await page.locator('[data-picture-box]').click();
  await page.keyboard.press('a');
}

describe('recording policy', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('input waits for a fresh policy, then the hold is lifted once', async () => {
    const policy = heldPolicy();
    const page = await session();
    await waitFor(() => policy.asked() === 1);
    assert.equal(await page.evaluate(() => window.__tlSession.inputHeld), true);
    await typeOnPicture(page);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(lab.callsOf('viewer_input').length, 0, 'nothing reaches the host while held');

    policy.answer({ account: null, fresh: true, known: true, policy: null, team: false, teamId: null, upload: false });
    await waitFor(() => holds().includes(false));
    assert.equal(await page.evaluate(() => window.__tlSession.inputHeld), false);
    await typeOnPicture(page);
    await waitFor(() => lab.callsOf('viewer_input').length > 0);
    assert.deepEqual(holds().filter((on) => on === false), [false]);
    assert.ok(index('viewer_input') > index('viewer_hold', (c) => c.args.on === false));
    assert.equal(lab.callsOf('recording_policy').length, 1);
  });

  test('a policy that cannot be learnt in three tries ends the session', async () => {
    const policy = heldPolicy();
    const page = await session();
    for (let i = 0; i < 3; i += 1) {
      await waitFor(() => policy.asked() === 1);
      policy.fail('server_error');
    }
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    await page
      .locator('[data-connect-error]', { hasText: 'This session could not be recorded, and your team requires a recording.' })
      .waitFor();
    assert.equal(await page.evaluate(() => window.__tlSession.closedReason), 'recording_required');
    assert.equal(lab.callsOf('recording_policy').length, 3);
    assert.equal(lab.callsOf('viewer_disconnect').length, 1);
    assert.deepEqual(holds().filter((on) => on === false), []);
  });

  test('an answer for a connection that is gone sends nothing', async () => {
    const policy = heldPolicy();
    const page = await session();
    await waitFor(() => policy.asked() === 1);
    const before = lab.calls.length;
    // The session reconnects while the first query waits.
    await page.evaluate(() => (window.__tlSession.connection += 1));
    await waitFor(() => policy.asked() === 2);
    policy.answer({ account: 'a@x', fresh: true, known: true, policy: null, team: true, teamId: 1, upload: false });
    await new Promise((r) => setTimeout(r, 300));
    const steering = ['viewer_hold', 'recording_policy', 'viewer_disconnect', 'viewer_input'];
    const after = lab.calls.slice(before).filter((c) => steering.includes(c.cmd));
    // The new connection holds input again and asks again; the stale answer adds nothing.
    assert.deepEqual(after.map((c) => `${c.cmd}${c.cmd === 'viewer_hold' ? ` ${c.args.on}` : ''}`).sort(), ['recording_policy', 'viewer_hold true']);
    assert.equal(await page.evaluate(() => [window.__tlSession.inputHeld, window.__tlSession.active].join()), 'true,true');
  });
});
