// The touch layout's session controls against a scripted backend session: taps and multi-finger
// gestures on the picture, the menu button and its arc, the key row with sticky modifiers, the
// typing box and the host's popups drawn in the page. Pictures are real H.264 frames.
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

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const hello = (os) => ({ kind: 'hello', hostName: 'Office', os, fingerprint: '', historyStarted: null });
const rights = (control) => ({ kind: 'permissions', permissions: { control, download: false, upload: false, sound: false, microphone: false, admin: false } });

async function waitFor(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

function backend() {
  lab.on('get_settings', () => ({ viewer: {} }));
  lab.on('set_viewer_defaults', () => null);
  lab.on('recent_list', () => []);
  for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'team_org', 'viewer_phone_scale', 'viewer_phone_turn', 'viewer_watch_text_focus', 'viewer_send_ctrl_alt_del']) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
}

/** A touch-layout main window with a session of `events` showing a picture. */
async function session(events) {
  await lab.context.addInitScript(() => localStorage.setItem('tessaline.mobile', '1'));
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"]').waitFor({ state: 'attached' });
  lab.scriptSession([...events.map((event) => ({ event })), { answer: false }]);
  await page.evaluate(() => window.__tlSession.connect('123456789', null, false));
  await page.locator('[data-session-view]').waitFor();
  const c = clip('blue320');
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, 1)));
  await page.locator('[data-picture-area][data-picture]').waitFor();
  await page.locator('[data-touch-controls]').waitFor();
  return page;
}

/** The picture's place in the page. */
const pictureBox = (page) =>
  page.evaluate(() => {
    const c = document.querySelector('[data-picture-box] canvas');
    const r = c.getBoundingClientRect();
    const s = Math.min(r.width / c.width, r.height / c.height);
    const w = c.width * s;
    const h = c.height * s;
    return { x: r.left + (r.width - w) / 2, y: r.top + (r.height - h) / 2, width: w, height: h };
  });

/** Sent input, short: "Control↓", "Left↑", "move 0.50,0.50", "Tap". */
const sent = () =>
  lab.callsOf('viewer_input').map(({ args: { event: e } }) => {
    if (e.Key) return `${e.Key.key}${e.Key.down ? '↓' : '↑'}`;
    if (e.PointerButton) return `${e.PointerButton.button}${e.PointerButton.down ? '↓' : '↑'}`;
    if (e.PointerMove) return `move ${e.PointerMove.x.toFixed(2)},${e.PointerMove.y.toFixed(2)}`;
    if (e.PopupPointer) return `popup ${e.PopupPointer.id}`;
    return Object.keys(e)[0];
  });
const clearSent = () => {
  lab.calls = lab.calls.filter((c) => c.cmd !== 'viewer_input');
};

/** Synthetic fingers on the controls: each step is [type, [[id, x, y], …]] for the changed fingers. */
function fingers(page, steps) {
  return page.evaluate((steps) => {
    const target = document.querySelector('[data-touch-controls]');
    const down = (window.__fingers ??= new Map());
    for (const [type, changed] of steps) {
      const touch = ([id, x, y]) => new Touch({ identifier: id, target, clientX: x, clientY: y });
      const list = changed.map(touch);
      for (const [id, x, y] of changed) {
        if (type === 'touchend' || type === 'touchcancel') down.delete(id);
        else down.set(id, [id, x, y]);
      }
      target.dispatchEvent(new TouchEvent(type, { touches: [...down.values()].map(touch), changedTouches: list, bubbles: true, cancelable: true }));
    }
  }, steps);
}

describe('touch session controls', () => {
  beforeEach(async () => {
    lab = await browser.lab({ viewport: { width: 390, height: 844 }, hasTouch: true });
    backend();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('no bars; a tap clicks at the point, two fingers right-click, a long press drags with the loupe', async () => {
    const page = await session([hello('windows'), rights(true)]);
    assert.equal(await page.locator('[data-bar]').count(), 0);
    const pic = await pictureBox(page);
    const cx = pic.x + pic.width / 2;
    const cy = pic.y + pic.height / 2;

    await page.touchscreen.tap(cx, cy);
    await waitFor(() => sent().includes('Left↑'), 'tap');
    assert.deepEqual(sent(), ['move 0.50,0.50', 'Tap', 'Left↓', 'Left↑']);
    clearSent();

    await fingers(page, [
      ['touchstart', [[1, cx - 40, cy]]],
      ['touchstart', [[2, cx + 40, cy]]],
      ['touchend', [[1, cx - 40, cy]]],
      ['touchend', [[2, cx + 40, cy]]]
    ]);
    await waitFor(() => sent().includes('Right↑'), 'right click');
    assert.deepEqual(sent(), ['move 0.50,0.50', 'Right↓', 'Right↑']);
    clearSent();

    await fingers(page, [['touchstart', [[3, cx, cy]]]]);
    await page.locator('[data-loupe]').waitFor();
    assert.deepEqual(sent(), ['move 0.50,0.50', 'Left↓']);
    await fingers(page, [['touchend', [[3, cx, cy]]]]);
    await waitFor(() => sent().includes('Left↑'), 'release');
    assert.equal(await page.locator('[data-loupe]').count(), 0);
    assert.deepEqual(lab.errors, []);
  });

  test('the menu follows the rights and the round trip, fades when idle, and its Keys row holds Control once', async () => {
    const page = await session([hello('windows'), rights(false)]);
    const button = page.locator('[data-menu-button]');
    await button.tap();
    await page.locator('[data-menu-item]').first().waitFor();
    const ids = () => page.$$eval('[data-menu-item]', (els) => els.map((e) => e.dataset.menuItem));
    assert.deepEqual(await ids(), ['zoom', 'screen', 'big', 'shot', 'leave']);
    assert.equal(await button.evaluate((b) => getComputedStyle(b).borderTopColor), 'rgb(113, 113, 122)');
    // every item inside the view, 8 px from its edges
    for (const r of await page.$$eval('[data-menu-item]', (els) => els.map((e) => e.getBoundingClientRect().toJSON()))) {
      assert.ok(r.left >= 8 - 0.5 && r.right <= 390 - 8 + 0.5 && r.top >= 8 - 0.5, JSON.stringify(r));
    }
    // a tap elsewhere closes the menu without clicking the host
    const pic = await pictureBox(page);
    await page.touchscreen.tap(pic.x + 10, pic.y + 10);
    await waitFor(async () => (await page.locator('[data-menu-item]').count()) === 0, 'menu closed');
    assert.deepEqual(sent(), []);

    for (const [rtt, colour] of [
      [79, 'rgb(34, 197, 94)'],
      [199, 'rgb(245, 158, 11)'],
      [200, 'rgb(239, 68, 68)']
    ]) {
      await lab.sessionEvent({ kind: 'stats', bitrateKbps: 1000, rttMs: rtt });
      await waitFor(async () => (await button.evaluate((b) => getComputedStyle(b).borderTopColor)) === colour, `rtt ${rtt}`);
    }
    await page.locator('[data-menu-button][data-faded]').waitFor();
    assert.equal(await button.evaluate((b) => b.style.opacity), '0.35');

    await lab.sessionEvent(rights(true));
    await button.tap();
    await waitFor(async () => (await ids()).includes('keys'), 'control items');
    assert.deepEqual((await ids()).slice(0, 3), ['keyboard', 'keys', 'mode']);
    await page.locator('[data-menu-item="keys"]').tap();
    await page.locator('[data-key-row]').waitFor();
    await page.locator('[data-modifier="Control"]').tap();
    assert.equal(await page.locator('[data-modifier="Control"]').getAttribute('data-state'), 'once');
    await page.locator('[data-menu-button] [data-sticky-dot]').waitFor();
    await page.locator('[data-key="Tab"]').tap();
    await page.locator('[data-key="Tab"]').tap();
    await waitFor(() => sent().length === 6, 'keys');
    assert.deepEqual(sent(), ['Control↓', 'Tab↓', 'Tab↑', 'Control↑', 'Tab↓', 'Tab↑']);

    // without control the rows go
    await lab.sessionEvent(rights(false));
    await waitFor(async () => (await page.locator('[data-key-row]').count()) === 0, 'rows closed');
    assert.deepEqual(lab.errors, []);
  });

  test('the typing box sends its text as keys, Backspace of an empty box, and masks a secret field', async () => {
    const page = await session([hello('linux'), rights(true)]);
    await page.locator('[data-menu-button]').tap();
    await page.locator('[data-menu-item="keyboard"]').tap();
    const box = page.locator('[data-typing-box]');
    await box.waitFor();
    await waitFor(() => box.evaluate((b) => document.activeElement === b), 'box focused');
    await page.keyboard.type('hi');
    assert.deepEqual(sent(), []);
    await page.locator('[data-send]').tap();
    await waitFor(() => sent().length === 6, 'text');
    assert.deepEqual(sent(), ['h↓', 'h↑', 'i↓', 'i↑', 'Enter↓', 'Enter↑']);
    assert.equal(await box.count(), 0);
    clearSent();

    // the host's text field opens the keyboard by itself, masked for a secret
    await lab.sessionEvent({ kind: 'textFocus', field: 'secret' });
    await page.locator('input[type="password"][data-typing-box]').waitFor();
    await page.keyboard.press('Backspace');
    await waitFor(() => sent().length === 2, 'backspace');
    assert.deepEqual(sent(), ['Backspace↓', 'Backspace↑']);
    // focus gone on the host: the untouched, automatically opened box closes
    await lab.sessionEvent({ kind: 'textFocus', field: 'none' });
    await waitFor(async () => (await page.locator('[data-typing-box]').count()) === 0, 'box closed');
    assert.deepEqual(lab.errors, []);
  });

  test("the host's popups are drawn over the picture and take the taps on them", async () => {
    const page = await session([hello('windows'), rights(true)]);
    await lab.sessionEvent({ kind: 'popups', width: 320, height: 240, list: [{ id: 9, x: 160, y: 120, width: 80, height: 60, dialog: false, title: '<img src=x onerror=alert(1)>' }] });
    await lab.sessionEvent({ kind: 'popupImage', id: 9, url: PNG });
    const img = page.locator('[data-popup-in-area="9"]');
    await img.waitFor();
    const pic = await pictureBox(page);
    const r = await img.evaluate((e) => e.getBoundingClientRect().toJSON());
    assert.ok(Math.abs(r.left - (pic.x + pic.width / 2)) <= 1 && Math.abs(r.width - pic.width / 4) <= 1, JSON.stringify([r, pic]));
    await page.touchscreen.tap(r.left + r.width / 2, r.top + r.height / 2);
    await waitFor(() => sent().includes('Left↑'), 'tap on popup');
    assert.deepEqual(sent(), ['popup 9', 'Tap', 'Left↓', 'Left↑']);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(lab.errors, []);
  });

  test('dynamic phone screen: the turn is reported once per change; the sheet picks another mode', async () => {
    // a phone's screen turns with its window
    await lab.context.addInitScript(() =>
      Object.defineProperty(ScreenOrientation.prototype, 'type', {
        get: () => (innerHeight > innerWidth ? 'portrait-primary' : 'landscape-primary'),
        configurable: true
      })
    );
    const page = await session([hello('windows'), rights(true)]);
    await waitFor(() => lab.callsOf('viewer_phone_scale').length === 1, 'phone scale');
    const turns = () => lab.callsOf('viewer_phone_turn').map((c) => c.args.portrait);
    assert.deepEqual(turns(), [true]);
    assert.deepEqual(lab.callsOf('viewer_phone_scale').map((c) => c.args.on), [true]);
    await page.setViewportSize({ width: 844, height: 390 });
    await waitFor(() => turns().length === 2, 'turn');
    await page.setViewportSize({ width: 844, height: 400 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(turns(), [true, false]);

    await page.locator('[data-menu-button]').tap();
    await page.locator('[data-menu-item="screen"]').tap();
    const sheet = page.locator('[data-phone-sheet]');
    await sheet.waitFor();
    await sheet.getByRole('radio', { name: 'None' }).tap();
    await waitFor(() => lab.callsOf('viewer_phone_scale').length === 2, 'scale off');
    assert.deepEqual(lab.callsOf('viewer_phone_scale').map((c) => c.args.on), [true, false]);
    assert.equal(await sheet.count(), 0);
    assert.deepEqual(lab.errors, []);
  });

  test("Android's back button asks, closes the question, and leaves a closed session for the home screen", async () => {
    for (const cmd of ['support_info', 'account_info', 'tray_labels', 'host_info', 'viewer_cooldown', 'dev_autoconnect', 'history_list', 'analysis_status']) {
      if (!lab.handlers.has(cmd)) lab.on(cmd, () => (cmd === 'viewer_cooldown' ? 0 : cmd === 'history_list' ? [] : null));
    }
    await lab.context.addInitScript(() => localStorage.setItem('tessaline.android', '1'));
    const page = await session([hello('windows'), rights(true)]);
    const back = () => lab.emit('back-button', null);
    const question = page.getByRole('dialog').filter({ hasText: 'Disconnect?' });
    await back();
    await question.waitFor();
    await back();
    await question.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-session-view]').count(), 1);
    assert.equal(lab.callsOf('viewer_disconnect').length, 0);

    await lab.sessionEvent({ kind: 'closed', reason: 'timeout' });
    await page.locator('[data-overlay="closed"]').waitFor();
    await back();
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    assert.equal(await question.count(), 0);
  });

  test('a session lost while the app was in the background comes back when it returns', async () => {
    const page = await session([hello('windows'), rights(true)]);
    const visibility = (state) =>
      page.evaluate((state) => {
        Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await visibility('hidden');
    await lab.sessionEvent({ kind: 'closed', reason: 'timeout' });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await page.locator('[data-overlay="closed"]').count(), 0);
    assert.equal(lab.callsOf('viewer_connect').length, 1);
    await visibility('visible');
    await waitFor(() => lab.callsOf('viewer_connect').length === 2, 'resumed');
  });

  test('a pending report after the session is a form in the page, and its end brings the home screen back', async () => {
    lab.on('history_list', () => []);
    lab.on('analysis_status', () => null);
    lab.on('team_call', ({ path }) =>
      path === '/v1/org' ? { org: { reportMode: 'optional' } } : path.startsWith('/v1/team/reports/candidates') ? { jira: false, servicenow: false, reports: [] } : Promise.reject('not_found')
    );
    for (const cmd of ['support_info', 'account_info', 'tray_labels', 'host_info', 'recent_list', 'viewer_cooldown', 'dev_autoconnect']) {
      if (!lab.handlers.has(cmd)) lab.on(cmd, () => (cmd === 'recent_list' ? [] : cmd === 'viewer_cooldown' ? 0 : null));
    }
    const page = await session([{ kind: 'hello', hostName: '<img src=x onerror=alert(1)>', os: 'windows', fingerprint: '', historyStarted: null }, rights(true)]);
    await page.evaluate(() => window.__tlSession.leave());
    await page.locator('[data-page="main"][data-screen="report"] [data-slot="report"] [data-report-form]').waitFor();
    assert.equal(lab.callsOf('plugin:webview|create_webview_window').length, 0);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await page.locator('[data-report-form] [data-skip]').tap();
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  });
});
