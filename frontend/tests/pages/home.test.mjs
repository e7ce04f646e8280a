// The main window's page: which screen it shows, its window frame, the settings menu and the
// tray texts, the host panel, the update banner, the theme toggle and the connection request
// dialog, each against a scripted backend.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { launch, served } from './harness.mjs';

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
  // No page may reach anything but the page server, and nothing fails in the page.
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  await lab.close();
  lab = null;
});

const ONLINE = { kind: 'online', id: '123 456 789' };
const START = new Date('2026-03-02T10:00:00Z');
// Clocked tests stand still at this time once the page is loaded, and move only when told.
const NOW = START.getTime() + 10 * 60_000;

/** A backend with the answers every test needs; `answers` replace or add some. */
async function boot({ answers = {}, clock = false, colorScheme = 'light', storage = {} } = {}) {
  lab = await browser.lab({ colorScheme });
  const defaults = {
    support_info: () => null,
    account_info: () => ({ signedIn: false }),
    get_settings: () => ({ unattended: false }),
    tray_labels: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    host_info: () => ({ id: '123 456 789', status: ONLINE, unsupported: null }),
    'plugin:window|set_decorations': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:window|is_maximized': () => false
  };
  for (const [cmd, handler] of Object.entries({ ...defaults, ...answers })) lab.on(cmd, handler);
  if (clock) await lab.context.clock.install({ time: START });
  if (Object.keys(storage).length) {
    await lab.context.addInitScript((pairs) => {
      for (const [k, v] of Object.entries(pairs)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await lab.open('main', '/');
  if (clock) await page.clock.pauseAt(NOW);
  return page;
}

const text = (page, selector) => page.locator(selector).first().innerText();
const lastArgs = (cmd) => lab.callsOf(cmd).at(-1)?.args;

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('screen and window frame', () => {
  test('while support_info is not served the page does not ask, and shows home', { skip: served('support_info') }, async () => {
    const page = await boot({ answers: { support_info: () => ({ brand: null, technician: 'Tom' }) } });
    await page.locator('[data-page="main"][data-screen="home"]').waitFor();
    assert.equal(lab.callsOf('support_info').length, 0);
  });

  const support = { skip: !served('support_info') && 'support_info is not served yet' };

  test('nothing shows until the support state is known', support, async () => {
    const page = await boot({ answers: { support_info: () => new Promise(() => {}) } });
    await until(() => lab.callsOf('support_info').length > 0, 'support_info');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('[data-page="main"]').getAttribute('data-screen'), 'none');
    assert.equal(await page.locator('[data-home]').count(), 0);
    assert.equal(lab.callsOf('plugin:window|set_decorations').length, 0);
  });

  // The last column: whether the case needs support_info's answer.
  for (const [name, colorScheme, answer, screen, decorated, background, asks] of [
    ['a failed support_info counts as none', 'light', () => Promise.reject('boom'), 'home', false, [0, 0, 0, 0], true],
    ['no invitation: home, frameless and clear', 'light', () => null, 'home', false, [0, 0, 0, 0], false],
    ['an invitation in the light theme', 'light', () => ({ brand: null, technician: 'Tom' }), 'support', true, [250, 250, 250, 255], true],
    ['an invitation in the dark theme', 'dark', () => ({ brand: null, technician: 'Tom' }), 'support', true, [24, 24, 27, 255], true]
  ]) {
    test(name, asks ? support : {}, async () => {
      const page = await boot({ colorScheme, answers: { support_info: answer } });
      await page.locator(`[data-page="main"][data-screen="${screen}"]`).waitFor();
      await until(() => lab.callsOf('plugin:window|set_background_color').length > 0, 'the window background');
      assert.equal(lastArgs('plugin:window|set_decorations').value, decorated);
      assert.deepEqual(lastArgs('plugin:window|set_background_color').value, background);
      const frameless = await page.evaluate(() => document.documentElement.classList.contains('frameless'));
      assert.equal(frameless, !decorated);
      assert.equal(await page.locator('[data-home]').count(), screen === 'home' ? 1 : 0);
    });
  }

  test('an invitation closed by "support-brand" brings the home screen and the frameless window back', support, async () => {
    const page = await boot({ answers: { support_info: () => ({ brand: null, technician: 'Tom' }) } });
    await page.locator('[data-slot="support"]').waitFor();
    await lab.emit('support-brand', null);
    await page.locator('[data-home]').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('frameless')), true);
    assert.equal(lastArgs('plugin:window|set_decorations').value, false);
    assert.deepEqual(lastArgs('plugin:window|set_background_color').value, [0, 0, 0, 0]);
    // And an invitation opened later hides it again.
    await lab.emit('support-brand', { brand: null, technician: 'Tom' });
    await page.locator('[data-slot="support"]').waitFor();
    assert.equal(await page.locator('[data-home]').count(), 0);
  });
});

describe('settings menu and tray', () => {
  async function entries(page) {
    await page.locator('[data-settings-button]').click();
    const list = await page.locator('[data-settings-menu] [data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry));
    await page.keyboard.press('Escape');
    await page.locator('[data-settings-menu]').waitFor({ state: 'detached' });
    return list;
  }

  for (const [name, panels, want] of [
    ['no record: every panel', undefined, ['history', 'invite', 'settings', 'setup', 'quit']],
    ['an unreadable record: every panel', '{not json', ['history', 'invite', 'settings', 'setup', 'quit']],
    ['a record that is no object: every panel', '[false]', ['history', 'invite', 'settings', 'setup', 'quit']],
    ['history off', JSON.stringify({ history: false }), ['invite', 'settings', 'setup', 'quit']],
    ['invite off, others missing', JSON.stringify({ invite: false }), ['history', 'settings', 'setup', 'quit']]
  ]) {
    test(`signed in without a book, ${name}`, async () => {
      const storage = panels === undefined ? {} : { 'tl.homePanels': panels };
      const page = await boot({ storage, answers: { account_info: () => ({ signedIn: true }) } });
      await until(() => lab.callsOf('account_info').length > 0, 'account_info');
      await page.waitForTimeout(100);
      assert.deepEqual(await entries(page), want);
    });
  }

  test('signing in adds the invite and setup entries; the panels event replaces the record', async () => {
    let signedIn = false;
    const page = await boot({ answers: { account_info: () => ({ signedIn }) } });
    await until(() => lab.callsOf('account_info').length > 0, 'account_info');
    assert.deepEqual(await entries(page), ['history', 'settings', 'quit']);
    signedIn = true;
    await lab.emit('account-changed');
    await until(() => lab.callsOf('account_info').length > 1, 'account_info again');
    await page.waitForTimeout(100);
    assert.deepEqual(await entries(page), ['history', 'invite', 'settings', 'setup', 'quit']);
    await lab.emit('home-panels-changed', { history: false, invite: false });
    assert.deepEqual(await entries(page), ['settings', 'setup', 'quit']);
  });

  test('a menu entry closes the menu; quit asks first and then quits', async () => {
    const page = await boot({ answers: { quit_app: () => null } });
    await page.locator('[data-settings-button]').click();
    await page.locator('[data-entry="quit"]').click();
    assert.equal(await page.locator('[data-settings-menu]').count(), 0);
    await page.getByRole('button', { name: 'Quit Tessaline' }).click();
    await until(() => lab.callsOf('quit_app').length === 1, 'quit_app');
    // The tray's quit asks the same.
    await lab.emit('menu-action', 'quit');
    await page.getByText('Quit Tessaline?').waitFor();
  });

  test('tray texts: no book and invite without a team book; a new language sends them again', async () => {
    const page = await boot();
    await until(() => lab.callsOf('tray_labels').length > 0, 'tray_labels');
    assert.deepEqual(lastArgs('tray_labels').labels, {
      show: 'Open Tessaline',
      quit: 'Quit',
      settings: 'Settings',
      history: 'Sessions',
      reports: null,
      book: null,
      invite: null
    });
    await page.evaluate(() => localStorage.setItem('tessaline.locale', 'ja'));
    await lab.emit('locale-changed', 'ja');
    await until(() => lastArgs('tray_labels').labels.show === 'Tessaline を開く', 'Japanese tray texts');
    assert.deepEqual(lastArgs('tray_labels').labels, {
      show: 'Tessaline を開く',
      quit: '終了',
      settings: '設定',
      history: 'セッション',
      reports: null,
      book: null,
      invite: null
    });
  });
});

describe('page events', () => {
  test('tray entries open their windows; busy is told on asking; the leftover notice clears on a click', async () => {
    const page = await boot();
    await page.locator('[data-host-status]').waitFor();
    for (const [action, label, url] of [
      ['settings', 'settings', '/settings'],
      ['history', 'history', '/history']
    ]) {
      await lab.emit('menu-action', action);
      await until(() => lab.windows.has(label), `${action} opens ${label}`);
      const made = lab.callsOf('plugin:webview|create_webview_window').at(-1).args.options;
      assert.deepEqual([made.label, made.url], [label, url]);
      await lab.windows.get(label).locator(`[data-page="${label}"]`).waitFor({ state: 'attached' });
    }
    // Reports open the history window too: the open one comes forward.
    await lab.emit('menu-action', 'reports');
    await until(() => lab.callsOf('plugin:window|set_focus').some((c) => c.args.label === 'history'), 'the history window forward');
    assert.equal(lab.callsOf('plugin:webview|create_webview_window').length, 2);

    const busy = () => lab.callsOf('plugin:event|emit').filter((c) => c.args.event === 'teambook-busy');
    const told = busy().length;
    assert.ok(told >= 1);
    await lab.emit('teambook-busy-ask');
    await until(() => busy().length === told + 1, 'teambook-busy');
    assert.equal(busy().at(-1).args.payload, false);

    await lab.emit('recording-cleanup-failed', null);
    const leftover = page.locator('[data-leftover]');
    await leftover.waitFor();
    assert.equal(await leftover.innerText(), 'An empty recording file could not be deleted. It is still in the recordings folder. ✕');
    await leftover.click();
    await leftover.waitFor({ state: 'detached' });
  });
});

describe('host panel', () => {
  const statusLine = (page) => text(page, '[data-host-status]');
  const newIdEnabled = (page) => page.locator('[data-new-id]').isEnabled();

  test('each status: its line, the ID, and whether a new ID may be asked for', async () => {
    const page = await boot({ clock: true, answers: { host_info: () => ({ id: '123 456 789', status: { kind: 'connecting' }, unsupported: null }) } });
    await page.locator('[data-host-status="connecting"]').waitFor();
    assert.equal(await statusLine(page), 'Connecting to server...');
    assert.equal(await newIdEnabled(page), false);

    for (const [status, line, renew] of [
      [ONLINE, 'Ready for connections', true],
      [{ kind: 'offline', error: 'server_unreachable' }, 'Offline: Cannot reach the Tessaline server', false],
      [{ kind: 'offline', error: 'bogus' }, 'Offline: Something went wrong', false],
      [{ kind: 'offline', error: 'constructor' }, 'Offline: Something went wrong', false],
      [{ kind: 'offline', error: null }, 'Offline: Something went wrong', false],
      [{ kind: 'disabled', id: '123 456 789' }, 'Incoming connections off', true]
    ]) {
      await lab.emit('host-status', status);
      await page.locator(`[data-host-status="${status.kind}"]`, { hasText: line }).waitFor();
      assert.equal(await newIdEnabled(page), renew, `new ID with ${JSON.stringify(status)}`);
    }
    // Off: the ID is dimmed and the switch shows it.
    assert.match(await page.locator('[data-host-id]').getAttribute('class'), /opacity-40/);
    assert.equal(await page.getByRole('switch', { name: 'Others can connect to this device' }).getAttribute('aria-checked'), 'false');
    assert.equal(await text(page, '[data-security]').then((s) => s.includes('Incoming connections are off: nobody can connect')), true);

    await lab.emit('host-status', { kind: 'offline', error: 'replaced' });
    await page.locator('[data-recovery-card]').waitFor();
    assert.equal(await page.locator('[data-host-status]').count(), 0);
    assert.match(await text(page, '[data-recovery-card]'), /This ID is also open on another computer/);

    const since = NOW - (59 * 60 + 59) * 1000;
    await lab.emit('host-status', { kind: 'inSession', id: '123 456 789', viewer: 'Ann · 987 654 321', since });
    await page.locator('[data-session-card]').waitFor();
    assert.match(await text(page, '[data-session-card]'), /Remote session/);
    assert.equal(await text(page, '[data-session-clock]'), '59:59');
    assert.equal(await newIdEnabled(page), false);
    assert.equal(await page.getByRole('switch', { name: 'Others can connect to this device' }).isDisabled(), true);
    await page.clock.runFor(1000);
    await page.locator('[data-session-clock]', { hasText: '1:00:00' }).waitFor();
    assert.equal(await page.locator('[data-host-id]').getAttribute('class').then((c) => /opacity-40/.test(c)), false);
  });

  test('the switch asks for the other value; a failure is a notice', async () => {
    let fail = false;
    const page = await boot({
      answers: {
        set_accept_incoming: () => (fail ? Promise.reject('disk full') : null)
      }
    });
    await page.locator('[data-host-status="online"]').waitFor();
    await page.getByRole('switch', { name: 'Others can connect to this device' }).click();
    await until(() => lab.callsOf('set_accept_incoming').length === 1, 'set_accept_incoming');
    assert.deepEqual(lastArgs('set_accept_incoming'), { enabled: false });
    // The status events move the switch, not the click.
    assert.equal(await page.getByRole('switch', { name: 'Others can connect to this device' }).getAttribute('aria-checked'), 'true');
    await lab.emit('host-status', { kind: 'disabled', id: '123 456 789' });
    await page.locator('[role="switch"][aria-checked="false"][aria-label="Others can connect to this device"]').waitFor();
    fail = true;
    await page.getByRole('switch', { name: 'Others can connect to this device' }).click();
    await page.locator('[data-notice]', { hasText: 'Something went wrong' }).waitFor();
    assert.deepEqual(lastArgs('set_accept_incoming'), { enabled: true });
  });

  test("host_info's ID and reason apply even after an earlier status event; its status does not", async () => {
    // Every read waits until the event has been shown: the host panel's and the request dialog's.
    const info = { id: '555 666 777', status: { kind: 'connecting' }, unsupported: 'wayland' };
    let released = false;
    const waiting = [];
    const page = await boot({
      answers: { host_info: () => (released ? info : new Promise((r) => waiting.push(() => r(info)))) }
    });
    await until(() => lab.callsOf('host_info').length >= 2, 'host_info');
    await lab.emit('host-status', { kind: 'online', id: '111 222 333' });
    await page.locator('[data-host-id]', { hasText: '111 222 333' }).waitFor();
    released = true;
    for (const release of waiting) release();
    await page.locator('[data-host-id]', { hasText: '555 666 777' }).waitFor();
    await page.locator('[data-unsupported]', { hasText: 'This computer runs a Wayland session' }).waitFor();
    assert.equal(await statusLine(page), 'Ready for connections');
  });

  for (const [name, info] of [
    ['an empty ID', { id: '', status: { kind: 'online', id: '' }, unsupported: null }],
    ['no ID', { id: null, status: { kind: 'connecting' }, unsupported: null }]
  ]) {
    test(`${name} shows as dashes and cannot be copied or shared`, async () => {
      const page = await boot({ answers: { host_info: () => info } });
      await page.locator(`[data-host-status="${info.status.kind}"]`).waitFor();
      assert.equal(await text(page, '[data-host-id]'), '--- --- ---');
      assert.equal(await page.getByRole('button', { name: 'Copy' }).isDisabled(), true);
      assert.equal(await page.getByRole('button', { name: 'Share my ID' }).isDisabled(), true);
    });
  }

  test('a panel made during a session shows the session at once', async () => {
    const page = await boot({ clock: true });
    await page.locator('[data-host-status="online"]').waitFor();
    await lab.emit('host-status', { kind: 'inSession', id: '123 456 789', viewer: 'Ann', since: NOW });
    await page.locator('[data-session-card]').waitFor();
    // The home screen goes and comes back; the new panel's host_info never answers.
    lab.on('host_info', () => new Promise(() => {}));
    await lab.emit('support-brand', { brand: null, technician: 'Tom' });
    await page.locator('[data-slot="support"]').waitFor();
    await lab.emit('support-brand', null);
    await page.locator('[data-home]').waitFor();
    await page.locator('[data-session-card]').waitFor();
    assert.equal(await text(page, '[data-viewer]'), 'Ann');
  });

  test('notices: a different one replaces the first for a full 8 s; the same one does not restart', async () => {
    const page = await boot({ clock: true });
    await page.locator('[data-host-status="online"]').waitFor();
    await lab.emit('host-auth-failed');
    await page.locator('[data-notice]', { hasText: 'Someone entered a wrong unattended-access password' }).waitFor();
    await page.clock.runFor(5000);
    await lab.emit('host-id-refused');
    await page.locator('[data-notice]', { hasText: 'You can change your ID once a minute' }).waitFor();
    await page.clock.runFor(7900);
    assert.equal(await page.locator('[data-notice]').count(), 1);
    await page.clock.runFor(200);
    await page.locator('[data-notice]').waitFor({ state: 'detached' });

    await lab.emit('host-id-refused');
    await page.locator('[data-notice]').waitFor();
    await page.clock.runFor(4000);
    await lab.emit('host-id-refused');
    await page.clock.runFor(4100);
    await page.locator('[data-notice]').waitFor({ state: 'detached' });
  });

  test('recording and voice belong to the session: leaving it clears both', async () => {
    const page = await boot({ clock: true, answers: { host_set_voice: () => null } });
    await page.locator('[data-host-status="online"]').waitFor();
    const inSession = { kind: 'inSession', id: '123 456 789', viewer: 'Ann', since: NOW };
    await lab.emit('host-status', inSession);
    await page.getByRole('button', { name: 'Talk to the connected person' }).click();
    await page.getByRole('button', { name: 'Turn my microphone off' }).waitFor();
    assert.deepEqual(lastArgs('host_set_voice'), { on: true });
    await lab.emit('host-recording', true);
    await page.locator('[data-recording]', { hasText: 'Your screen is being recorded' }).waitFor();
    assert.match(await text(page, '[data-recording]'), /0:00$/);
    await page.clock.runFor(61_000);
    await page.locator('[data-recording]', { hasText: '1:01' }).waitFor();

    await lab.emit('host-status', ONLINE);
    await page.locator('[data-session-card]').waitFor({ state: 'detached' });
    await lab.emit('host-status', inSession);
    await page.getByRole('button', { name: 'Talk to the connected person' }).waitFor();
    assert.equal(await page.locator('[data-recording]').count(), 0);
  });

  test('a failed microphone turns the voice off with a notice', async () => {
    const page = await boot({ answers: { host_set_voice: () => null } });
    await page.locator('[data-host-status="online"]').waitFor();
    await lab.emit('host-status', { kind: 'inSession', id: '123 456 789', viewer: 'Ann', since: Date.now() });
    await page.getByRole('button', { name: 'Talk to the connected person' }).click();
    await lab.emit('host-voice-failed');
    await page.locator('[data-notice]', { hasText: 'Your microphone could not be opened.' }).waitFor();
    await page.getByRole('button', { name: 'Talk to the connected person' }).waitFor();
  });
});

describe('update banner and theme toggle', () => {
  test('no action, no banner; a refused update says when it can run until the next state', async () => {
    const page = await boot({
      answers: {
        update_state: () => ({ version: '2.1.0', action: null, installing: false }),
        update_apply: () => Promise.reject('busy')
      }
    });
    await until(() => lab.callsOf('update_state').length === 1, 'update_state');
    await page.locator('[data-host-status]').waitFor();
    assert.equal(await page.locator('[data-update-banner]').count(), 0);
    await lab.emit('update-state', { version: '2.1.0', action: 'install', installing: false });
    await page.locator('[data-update-banner]', { hasText: 'Version 2.1.0 is available' }).waitFor();
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await page.locator('[data-update-line]', { hasText: 'Update after the session ends' }).waitFor();
    await lab.emit('update-state', { version: '2.1.0', action: 'download', installing: false });
    await page.locator('[data-update-line]').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Download', exact: true }).waitFor();
  });

  test('"system" under a dark system shows the moon; a click stores "light"', async () => {
    const page = await boot({ colorScheme: 'dark', storage: { 'tl.theme': 'system' } });
    await page.locator('[data-theme-toggle="dark"]').waitFor();
    assert.equal(await page.locator('[data-theme-toggle]').getAttribute('title'), 'Theme: Dark');
    await page.locator('[data-theme-toggle]').click();
    await page.locator('[data-theme-toggle="light"]').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tl.theme')), 'light');
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  });
});

describe('connection request dialog', () => {
  const REQUEST = { requestId: 7, viewerId: '987 654 321', viewerName: 'Ann', fingerprint: 'ab:cd:ef', timeoutSecs: 30 };
  const answers = { host_answer: () => null, host_mute_request: () => null, host_chat_send: () => null };
  const countdown = (page) => text(page, '[data-countdown]');

  async function ask(page, request = REQUEST) {
    await page.locator('[data-host-status]').waitFor();
    await lab.emit('host-request', request);
    await page.locator('[data-request-dialog]').waitFor();
  }

  test('the countdown runs to 0 and stays there until the host side closes the request', async () => {
    const page = await boot({ clock: true, answers });
    await ask(page);
    assert.equal(await countdown(page), 'Rejected automatically in 30 s');
    await page.clock.runFor(1000);
    await page.locator('[data-countdown]', { hasText: 'in 29 s' }).waitFor();
    await page.clock.runFor(29_000);
    await page.locator('[data-countdown]', { hasText: 'in 0 s' }).waitFor();
    await page.clock.runFor(10_000);
    assert.equal(await countdown(page), 'Rejected automatically in 0 s');
    // Another request's end leaves this one.
    await lab.emit('host-request-closed', 8);
    assert.equal(await page.locator('[data-request-dialog]').count(), 1);
    await lab.emit('host-request-closed', 7);
    await page.locator('[data-request-dialog]').waitFor({ state: 'detached' });
    assert.equal(lab.callsOf('host_answer').length, 0);
  });

  test('a request that waits when the page loads is shown without its event, with the time it has left', async () => {
    const waiting = [
      { ...REQUEST, requestId: 5, viewerName: 'Earlier', timeoutSecs: 2 },
      { ...REQUEST, timeoutSecs: 21 }
    ];
    const page = await boot({ answers: { ...answers, host_info: () => ({ id: '123 456 789', status: ONLINE, unsupported: null, requests: waiting }) } });
    await page.locator('[data-request-dialog]').waitFor();
    assert.equal(await text(page, '[data-viewer-name]'), 'Ann');
    assert.match(await countdown(page), /in (21|20) s/);
    await page.getByRole('button', { name: 'Accept', exact: true }).click();
    await page.locator('[data-request-dialog]').waitFor({ state: 'detached' });
    assert.equal(lastArgs('host_answer').requestId, 7);
  });

  test("a request event that comes before the host's answer wins over the answer's request", async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const info = { id: '123 456 789', status: ONLINE, unsupported: null };
    const page = await boot({
      answers: { ...answers, host_info: () => held.then(() => ({ ...info, requests: [{ ...REQUEST, requestId: 5, viewerName: 'Stale' }] })) }
    });
    await page.locator('[data-host-status]').waitFor();
    await lab.emit('host-request', REQUEST);
    await page.locator('[data-request-dialog]').waitFor();
    release();
    await page.waitForTimeout(300);
    assert.equal(await text(page, '[data-viewer-name]'), 'Ann');
  });

  for (const [name, stored, button, permissions] of [
    ['Accept grants the defaults', null, 'Accept', { control: true, download: true, upload: true, sound: true, microphone: true, admin: false }],
    [
      'Accept grants the stored choice over the defaults',
      JSON.stringify({ admin: true, sound: false, upload: 'yes' }),
      'Accept',
      { control: true, download: true, upload: true, sound: false, microphone: true, admin: true }
    ],
    ['an unreadable stored choice gives the defaults', '{oops', 'Accept', { control: true, download: true, upload: true, sound: true, microphone: true, admin: false }],
    ['Reject sends none', null, 'Reject', null]
  ]) {
    test(name, async () => {
      const page = await boot({ answers, storage: stored === null ? {} : { 'tl.requestGrant': stored } });
      await ask(page);
      await page.getByRole('button', { name: button, exact: true }).click();
      await page.locator('[data-request-dialog]').waitFor({ state: 'detached' });
      assert.equal(lab.callsOf('host_answer').length, 1);
      assert.deepEqual(lastArgs('host_answer'), { requestId: 7, permissions });
    });
  }

  test('mute goes out once per request', async () => {
    const page = await boot({ answers });
    await ask(page);
    await page.locator('[data-mute]').click();
    await page.locator('[data-mute]', { hasText: 'Muted' }).waitFor();
    await page.locator('[data-mute]').click({ force: true });
    await page.waitForTimeout(200);
    assert.deepEqual(lab.callsOf('host_mute_request').map((c) => c.args), [{ requestId: 7 }]);
    // A new request can be muted again.
    await lab.emit('host-request', { ...REQUEST, requestId: 9 });
    await page.locator('[data-mute]', { hasText: 'Mute' }).waitFor();
    await page.locator('[data-mute]').click();
    await until(() => lab.callsOf('host_mute_request').length === 2, 'the second mute');
    assert.deepEqual(lastArgs('host_mute_request'), { requestId: 9 });
  });

  test('chat: a line arriving twice shows once; Escape while replying keeps the dialog, elsewhere rejects', async () => {
    const page = await boot({ answers });
    await ask(page);
    const line = { text: 'hello, it is me', at: NOW, mine: false };
    await lab.emit('host-chat', line);
    await lab.emit('host-chat', line);
    await page.locator('[data-chat-line]').first().waitFor();
    await page.waitForTimeout(100);
    assert.equal(await page.locator('[data-chat-line]').count(), 1);
    assert.match(await text(page, '[data-request-dialog]'), /This person is not verified yet/);

    const reply = page.getByRole('textbox', { name: 'Write a reply…' });
    await reply.fill('one moment');
    await reply.press('Enter');
    await until(() => lab.callsOf('host_chat_send').length === 1, 'host_chat_send');
    assert.deepEqual(lastArgs('host_chat_send'), { text: 'one moment' });
    await reply.press('Escape');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-request-dialog]').count(), 1);
    assert.equal(lab.callsOf('host_answer').length, 0);

    await page.locator('[data-viewer-id]').click();
    await page.keyboard.press('Escape');
    await page.locator('[data-request-dialog]').waitFor({ state: 'detached' });
    assert.deepEqual(lastArgs('host_answer'), { requestId: 7, permissions: null });
  });

  test('names, chat lines and fingerprints are shown as text, never as markup', async () => {
    const bad = '<img src=x onerror="window.__pwned=1">';
    const page = await boot({ answers });
    await ask(page, { ...REQUEST, viewerName: bad, fingerprint: bad });
    await lab.emit('host-chat', { text: bad, at: NOW, mine: false });
    await page.locator('[data-chat-line]').waitFor();
    for (const sel of ['[data-viewer-name]', '[data-fingerprint]', '[data-chat-line]']) assert.equal(await text(page, sel), bad);
    assert.equal(await page.locator('[data-request-dialog] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(lab.server.served.filter((s) => s.path === '/x').length, 0);

    // The same in the host panel's session card.
    await lab.emit('host-status', { kind: 'inSession', id: '123 456 789', viewer: bad, since: NOW });
    await page.locator('[data-viewer]').waitFor();
    assert.equal(await text(page, '[data-viewer]'), bad);
    assert.equal(await page.locator('img').count(), 0);
  });
});
