// This device as a phone host in the touch presentation: the phone host card in place of the
// host panel, the full-screen request form of a phone that can share its screen, the broadcast
// panel fed by the phone-host extension, and the Android back button in a session.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { launch } from './harness.mjs';

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});
afterEach(async () => {
  if (!lab) return;
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  await lab.close();
  lab = null;
});

const EVIL = '<img src=x onerror=alert(1)>';
const DESKTOP = { platform: '', canShare: false, canControl: false };

async function waitFor(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

/** A phone's main window: "tessaline.mobile" set, Android too when asked, and the phone-host extension's status. */
async function phone({ android = false, status = DESKTOP, hostInfo, clock = false, viewport = { width: 390, height: 844 } } = {}) {
  lab = await browser.lab({ viewport, hasTouch: true });
  const answers = {
    support_info: () => null,
    account_info: () => ({ signedIn: false }),
    get_settings: () => ({ unattended: false }),
    tray_labels: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    host_info: hostInfo ?? (() => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null, requests: [] })),
    recent_list: () => [],
    history_list: () => [],
    viewer_cooldown: () => 0,
    dev_autoconnect: () => null,
    presence: ({ ids }) => ids.map(() => false),
    host_answer: () => null,
    host_still_deciding: () => 120,
    host_new_id: () => null,
    set_accept_incoming: () => null,
    'plugin:phone-host|status': () => (typeof status === 'function' ? status() : status),
    'plugin:phone-host|broadcast': () => null,
    'plugin:phone-host|keep_screen_on': () => null,
    'plugin:phone-host|open_accessibility_settings': () => Promise.reject('unsupported'),
    'plugin:window|set_decorations': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:window|is_maximized': () => false
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  await lab.context.addInitScript((android) => {
    localStorage.setItem('tessaline.mobile', '1');
    if (android) localStorage.setItem('tessaline.android', '1');
  }, android);
  if (clock) await lab.context.clock.install();
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"]').waitFor({ state: 'attached' });
  return page;
}

const request = (fields = {}) => ({ requestId: 7, viewerId: '555 000 111', viewerName: EVIL, fingerprint: 'ab:cd', timeoutSecs: 30, ...fields });

const visibility = (page, state) =>
  page.evaluate((state) => {
    Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);

describe('phone host', () => {
  test('a phone shows its host card with the ID in groups instead of the host panel; a tap copies the digits', async () => {
    const page = await phone();
    await lab.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: lab.server.origin });
    const card = page.locator('[data-phone-host]');
    await card.waitFor();
    assert.match(await card.textContent(), /This phone's ID/);
    await waitFor(async () => (await card.locator('[data-phone-id]').textContent()) === '123 456 789', 'the ID');
    assert.equal(await page.locator('[data-host-panel]').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaline.phoneHost')), '1');
    await card.locator('[data-copy-id]').tap();
    await card.locator('[data-copy-state="copied"]').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '123456789');
    // the new ID asks first, with Yes and No
    await card.locator('[data-new-id]').tap();
    await page.getByRole('button', { name: 'Yes' }).tap();
    await waitFor(() => lab.callsOf('host_new_id').length === 1, 'new ID');
  });

  test('a host that cannot share its screen hides the card and remembers it', async () => {
    const page = await phone({ hostInfo: () => ({ id: '123 456 789', status: { kind: 'online' }, unsupported: 'wayland', requests: [] }) });
    await waitFor(() => page.evaluate(() => localStorage.getItem('tessaline.phoneHost') === '0'), 'stored');
    await page.locator('[data-home]').waitFor();
    assert.equal(await page.locator('[data-phone-host]').count(), 0);
  });

  test('an Android phone without the accessibility permission asks for it, and accepting grants no control', async () => {
    let status = { platform: 'android', canShare: true, canControl: false };
    const page = await phone({ android: true, status: () => status });
    await waitFor(() => lab.callsOf('plugin:phone-host|status').length > 0, 'phone check');
    await lab.emit('host-request', request());
    const screen = page.locator('[data-phone-request="android"]');
    await screen.waitFor();
    assert.equal(await page.locator('[data-request-dialog]').count(), 0);
    assert.equal(await screen.locator('[data-viewer-name]').textContent(), EVIL);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await screen.locator('[data-touch-state]').textContent(), 'Needs the accessibility permission');
    assert.equal(await screen.locator('[data-touch-switch]').isDisabled(), true);

    // "Turn it on": more time, the reasons, then the system settings
    await screen.locator('[data-open-setting]').tap();
    await screen.locator('[data-disclosure]').waitFor();
    await waitFor(async () => /Reject · 120$/.test(await screen.locator('[data-reject]').textContent()), 'more time');
    await screen.locator('[data-agree]').tap();
    await waitFor(() => lab.callsOf('plugin:phone-host|open_accessibility_settings').length === 1, 'settings opened');
    assert.equal(lab.callsOf('host_still_deciding').length, 2);
    assert.equal(await screen.locator('[data-disclosure]').count(), 0);

    await screen.locator('[data-accept]').tap();
    await waitFor(() => lab.callsOf('host_answer').length === 1, 'answered');
    assert.equal(lab.callsOf('host_answer')[0].args.permissions.control, false);
    assert.equal(await screen.count(), 0);

    // with the permission given the switch works and control is granted
    status = { ...status, canControl: true };
    await lab.emit('host-request', request({ requestId: 8 }));
    await page.locator('[data-phone-request] [data-touch-state="ready"]').waitFor();
    assert.equal(await page.locator('[data-touch-state]').textContent(), 'Accessibility permission is on');
    await page.locator('[data-phone-request] [data-accept]').tap();
    await waitFor(() => lab.callsOf('host_answer').length === 2, 'answered again');
    assert.deepEqual(lab.callsOf('host_answer')[1].args, {
      requestId: 8,
      permissions: { control: true, download: false, upload: false, sound: true, microphone: true, admin: false }
    });
  });

  test('on the desktop answers of the extension the request is the ordinary dialog', async () => {
    const page = await phone();
    await waitFor(() => lab.callsOf('plugin:phone-host|status').length > 0, 'phone check');
    await lab.emit('host-request', request());
    await page.locator('[data-request-dialog]').waitFor();
    assert.equal(await page.locator('[data-phone-request]').count(), 0);
  });

  test('an iPhone asks for its broadcast each second only while the page is visible', async () => {
    let answer = null;
    const page = await phone({ clock: true });
    lab.on('plugin:phone-host|broadcast', () => answer);
    const asked = () => lab.callsOf('plugin:phone-host|broadcast').length;
    await waitFor(() => asked() >= 1, 'first ask');
    let before = asked();
    await page.clock.runFor(3000);
    await waitFor(() => asked() === before + 3, 'three more asks');

    await visibility(page, 'hidden');
    before = asked();
    await page.clock.runFor(5000);
    assert.equal(asked(), before);

    answer = { viewer: EVIL, watchingSince: Math.floor(Date.now() / 1000), micHeard: false };
    await visibility(page, 'visible');
    await waitFor(() => asked() === before + 1, 'asked on return');
    const panel = page.locator('[data-broadcast="ios"]');
    await panel.waitFor();
    assert.equal(await panel.locator('[data-broadcast-viewer]').textContent(), EVIL);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await waitFor(() => lab.callsOf('plugin:phone-host|keep_screen_on').some((c) => c.args.on === true), 'screen kept on');

    answer = null;
    await page.clock.runFor(1000);
    await waitFor(async () => (await panel.count()) === 0, 'broadcast over');
    await waitFor(() => lab.callsOf('plugin:phone-host|keep_screen_on').at(-1).args.on === false, 'screen let go');
  });

  test('the iPhone broadcast: a refused microphone tells so, one that is on but unheard sends to the sheet, the speaker mutes and unmutes', async () => {
    const page = await phone({ clock: true });
    let answer = { viewer: 'Ann', watchingSince: Math.floor(Date.now() / 1000), micHeard: false };
    let micOk = false;
    lab.on('plugin:phone-host|broadcast', () => answer);
    lab.on('plugin:phone-host|set_broadcast_mic', () => (micOk ? null : Promise.reject('denied')));
    lab.on('plugin:phone-host|set_broadcast_speaker_muted', () => null);
    await page.clock.runFor(1000);
    const panel = page.locator('[data-broadcast="ios"]');
    await panel.waitFor();
    const mic = panel.locator('[data-broadcast-mic]');
    const speaker = panel.locator('[data-broadcast-speaker]');
    const notice = panel.locator('[data-broadcast-notice]');
    const label = (button) => button.getAttribute('aria-label');
    assert.equal(await label(mic), 'Talk to the connected person');

    await mic.tap();
    await notice.waitFor();
    assert.equal(await notice.textContent(), 'Your microphone could not be opened. Allow Tessaline to use it in Settings.');
    assert.equal(await label(mic), 'Talk to the connected person');
    await page.clock.runFor(4000);
    await notice.waitFor({ state: 'detached' });

    micOk = true;
    await mic.tap();
    await waitFor(async () => (await label(mic)) === 'Turn my microphone off', 'the microphone on');
    assert.deepEqual(lab.callsOf('plugin:phone-host|set_broadcast_mic').map((c) => c.args), [{ on: true }, { on: true }]);
    assert.match(await panel.locator('[data-broadcast-line]').textContent(), / · talking$/);
    assert.equal(await notice.textContent(), "Your voice isn't reaching them. Stop the broadcast and start it again with Microphone on in the sheet.");
    answer = { ...answer, micHeard: true };
    await page.clock.runFor(1000);
    await notice.waitFor({ state: 'detached' });

    await speaker.tap();
    await waitFor(async () => (await label(speaker)) === 'Unmute their voice', 'muted');
    await speaker.tap();
    await waitFor(async () => (await label(speaker)) === 'Mute their voice', 'unmuted');
    assert.deepEqual(lab.callsOf('plugin:phone-host|set_broadcast_speaker_muted').map((c) => c.args), [{ muted: true }, { muted: false }]);

    // a broadcast that ends takes the microphone and the muted speaker with it
    await speaker.tap();
    await waitFor(async () => (await label(speaker)) === 'Unmute their voice', 'muted again');
    answer = null;
    await page.clock.runFor(1000);
    await panel.waitFor({ state: 'detached' });
    answer = { viewer: 'Ann', watchingSince: null, micHeard: false };
    await page.clock.runFor(1000);
    await panel.waitFor();
    // waiting for the viewer: no microphone, no speaker
    assert.equal(await panel.locator('[data-broadcast-mic], [data-broadcast-speaker]').count(), 0);
    answer = { ...answer, watchingSince: Math.floor(Date.now() / 1000) };
    await page.clock.runFor(1000);
    await mic.waitFor();
    assert.deepEqual([await label(mic), await label(speaker)], ['Talk to the connected person', 'Mute their voice']);
  });

  test('the Android call bar: the microphone asks for the voice first, a refusal or a failed voice turns it off with the notice; the speaker mutes the viewer', async () => {
    const inSession = { kind: 'inSession', id: '123 456 789', viewer: `${EVIL} · 555 000 111`, since: Date.now() - 65_000 };
    let enable = false;
    const page = await phone({ android: true, hostInfo: () => ({ id: '123 456 789', status: inSession, unsupported: null, requests: [] }) });
    lab.on('plugin:phone-host|enable_voice', () => enable);
    lab.on('host_set_voice', () => null);
    lab.on('host_set_viewer_muted', () => null);
    const panel = page.locator('[data-broadcast="android"]');
    await panel.waitFor();
    assert.equal(await panel.locator('[data-broadcast-viewer]').textContent(), `${EVIL} · 555 000 111`);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    const mic = panel.locator('[data-broadcast-mic]');
    const speaker = panel.locator('[data-broadcast-speaker]');
    const notice = panel.locator('[data-broadcast-notice]');
    const label = (button) => button.getAttribute('aria-label');

    // the voice refused: nothing asked of the host, the notice
    await mic.tap();
    await notice.waitFor();
    assert.equal(await notice.textContent(), 'Your microphone could not be opened. Allow Tessaline to use it in Settings.');
    assert.equal(lab.callsOf('host_set_voice').length, 0);

    enable = true;
    await mic.tap();
    await waitFor(async () => (await label(mic)) === 'Turn my microphone off', 'the microphone on');
    assert.equal(await notice.count(), 0);
    assert.deepEqual(lab.callsOf('host_set_voice').map((c) => c.args), [{ on: true }]);
    assert.match(await panel.locator('[data-broadcast-line]').textContent(), /^1:\d\d · talking$/);

    // the host's voice fails on its own
    await lab.emit('host-voice-failed');
    await notice.waitFor();
    assert.equal(await label(mic), 'Talk to the connected person');

    // on again, then off: turning off asks no permission
    await mic.tap();
    await waitFor(async () => (await label(mic)) === 'Turn my microphone off', 'on again');
    const asked = lab.callsOf('plugin:phone-host|enable_voice').length;
    await mic.tap();
    await waitFor(async () => (await label(mic)) === 'Talk to the connected person', 'off');
    assert.equal(lab.callsOf('plugin:phone-host|enable_voice').length, asked);
    assert.deepEqual(lab.callsOf('host_set_voice').at(-1).args, { on: false });

    await speaker.tap();
    await waitFor(async () => (await label(speaker)) === 'Unmute their voice', 'muted');
    assert.deepEqual(lab.callsOf('host_set_viewer_muted').map((c) => c.args), [{ muted: true }]);

    // the session ends and another starts: speaker and microphone start afresh
    await mic.tap();
    await waitFor(async () => (await label(mic)) === 'Turn my microphone off', 'on before the end');
    await lab.emit('host-status', { kind: 'online', id: '123 456 789' });
    await panel.waitFor({ state: 'detached' });
    await lab.emit('host-status', inSession);
    await mic.waitFor();
    assert.deepEqual([await label(mic), await label(speaker)], ['Talk to the connected person', 'Mute their voice']);
  });
});
