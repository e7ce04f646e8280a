// The main window's viewer session against a scripted backend session.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launch, videoAnswer } from './harness.mjs';

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const HELLO = { kind: 'hello', hostName: 'Build box', os: 'linux', fingerprint: 'aa:bb', historyStarted: null };
const PERMISSIONS = {
  kind: 'permissions',
  permissions: { control: true, download: false, upload: true, sound: true, microphone: false, admin: false }
};
const CONFIG = { kind: 'videoConfig', codec: 'avc1.42e01f', description: [1, 2, 3], width: 1280, height: 720 };

async function mainWindow() {
  const page = await lab.open('main', '/');
  await screenIs(page, 'home');
  return page;
}

const screenIs = (page, screen) => page.locator(`[data-page="main"][data-screen="${screen}"]`).waitFor({ state: 'attached' });
const sessionState = (page) =>
  page.evaluate(() => {
    const s = window.__tlSession;
    return { active: s.active, connecting: s.connecting, closedReason: s.closedReason, hostName: s.hostName, hostOs: s.hostOs, permissions: { ...s.permissions }, ends: s.ends };
  });

describe('viewer session', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('a session shows its slot until the user leaves, after the host closed it too', async () => {
    lab.scriptSession([{ event: HELLO }, { event: PERMISSIONS }, { event: CONFIG }, { answer: false }, { after: 50, event: { kind: 'closed', reason: 'viewer_left' } }]);
    const page = await mainWindow();
    await page.evaluate(() => window.__tlSession.connect('123 456 789', 'secret', true));
    await screenIs(page, 'session');
    await page.waitForFunction(() => window.__tlSession.closedReason === 'viewer_left');
    await screenIs(page, 'session');
    const up = await sessionState(page);
    assert.equal(up.active, true);
    assert.equal(up.hostName, 'Build box');
    assert.equal(up.hostOs, 'linux');
    assert.equal(up.permissions.microphone, false);

    await page.evaluate(() => window.__tlSession.leave());
    await screenIs(page, 'home');
    const [dial] = lab.callsOf('viewer_connect');
    assert.deepEqual(
      { id: dial.args.id, password: dial.args.password, remember: dial.args.remember, grant: dial.args.grant },
      { id: '123 456 789', password: 'secret', remember: true, grant: false }
    );
    assert.deepEqual(lab.callsOf('viewer_set_volume').map((c) => c.args), [{ volume: 1 }]);
    assert.deepEqual(lab.callsOf('viewer_disconnect').map((c) => c.args), [{ token: dial.args.videoToken }]);
    assert.deepEqual(await sessionState(page).then((s) => [s.active, s.ends]), [false, 1]);
    assert.deepEqual(lab.errors, []);
  });

  test('the backend ending the session brings the home screen back', async () => {
    lab.scriptSession([{ event: HELLO }, { answer: true }]);
    const page = await mainWindow();
    await page.evaluate(() => window.__tlSession.connect('123456789', null, false));
    await screenIs(page, 'session');
    await lab.emit('viewer-ended');
    await screenIs(page, 'home');
    assert.deepEqual(await sessionState(page).then((s) => [s.active, s.ends]), [false, 1]);
    assert.deepEqual(lab.callsOf('viewer_disconnect'), []);
  });

  test('a host that never answers can be given up', async () => {
    lab.scriptSession([{ event: { kind: 'awaitingApproval' } }]);
    const page = await mainWindow();
    const dial = page.evaluate(() => window.__tlSession.connect('123456789', null, false).then(() => 'settled', (e) => `failed ${e}`));
    await page.waitForFunction(() => window.__tlSession.awaitingApproval);
    await page.evaluate(() => window.__tlSession.cancelConnect());
    assert.equal(await dial, 'settled');
    const s = await sessionState(page);
    assert.deepEqual([s.active, s.connecting], [false, false]);
    assert.equal(lab.callsOf('viewer_cancel_connect').length, 1);
    await screenIs(page, 'home');
  });

  test('the video records of a session reach the attached sink', async () => {
    const video = [videoAnswer([{ keyframe: true, ts: 40, seq: 1, data: [9, 8, 7] }, { ts: 80, seq: 2, data: [6] }])];
    lab.scriptSession([{ event: CONFIG }, { answer: false }], { video });
    lab.on('viewer_request_keyframe', () => null);
    const page = await mainWindow();
    await page.evaluate(() => {
      const seen = (window.__seen = { configs: [], frames: [] });
      window.__tlSession.media.attach({
        configure: (codec, description, width, height) => void seen.configs.push([codec, [...description], width, height]),
        push: (f) => void seen.frames.push([f.keyframe, f.timestampMs, [...f.data]]),
        reset() {},
        takeStats: () => ({ queue: 0, shown: 0, skipped: 0, decodeMs: 0, elapsedMs: 1000 }),
        close() {}
      });
      return window.__tlSession.connect('123456789', null, false);
    });
    await page.waitForFunction(() => window.__seen.frames.length === 2);
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen.configs, [['avc1.42e01f', [1, 2, 3], 1280, 720]]);
    assert.deepEqual(seen.frames, [
      [true, 40, [9, 8, 7]],
      [false, 80, [6]]
    ]);
    await page.evaluate(() => window.__tlSession.leave());
    await screenIs(page, 'home');
  });
});
