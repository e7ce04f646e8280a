// The stream and management tools of a session against a scripted backend session: the size
// reports of responsive mode, the host's windows and apps, and the remote actions dialog.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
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
const hello = (os) => ({ kind: 'hello', hostName: 'Build box', os, fingerprint: '', historyStarted: null });
const NONE = { control: false, download: false, upload: false, sound: false, microphone: false, admin: false };
const rights = (permissions) => ({ kind: 'permissions', permissions: { ...NONE, ...permissions } });
const manageable = (...actions) => ({ kind: 'manageable', actions });

function backend(viewer = {}, recent = []) {
  lab.on('get_settings', () => ({ viewer: { toolbar: 'right', ...viewer } }));
  lab.on('set_viewer_defaults', () => null);
  lab.on('recent_list', () => recent);
  for (const cmd of [
    'viewer_request_keyframe',
    'viewer_note',
    'viewer_decode_stats',
    'viewer_set_volume',
    'viewer_printing',
    'viewer_input',
    'team_org',
    'viewer_device_screen',
    'viewer_list_windows',
    'viewer_list_apps',
    'viewer_show_window',
    'viewer_open_app',
    'viewer_app_only',
    'viewer_ctrl_alt_del',
    'viewer_set_stream',
    'plugin:window|set_title',
    'plugin:window|set_fullscreen'
  ]) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('plugin:window|is_fullscreen', () => false);
}

async function mainWindow() {
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  return page;
}

async function connect(page, events = []) {
  lab.scriptSession([...events.map((event) => ({ event })), { answer: false }]);
  await page.evaluate((id) => window.__tlSession.connect(id, null, false), ID);
  await page.locator('[data-session-view]').waitFor();
}

async function leave(page) {
  await page.evaluate(() => window.__tlSession.leave());
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
}

const sizes = () => lab.callsOf('viewer_device_screen').map((c) => [c.args.width, c.args.height]);
const manageCalls = () => lab.callsOf('viewer_manage').map((c) => c.args);
const dialog = (page) => page.locator('[data-dialog="remote-actions"]');

/** Waits until the backend has seen `count` management requests. */
async function requests(count) {
  while (manageCalls().length < count) await new Promise((r) => setTimeout(r, 20));
}

describe('responsive mode', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('a burst of resizes sends the last size once; off sends 0 × 0; a Linux host gets nothing', async () => {
    backend({ responsive: true });
    await lab.context.clock.install();
    const page = await mainWindow();
    await connect(page, [hello('macos'), rights({ control: true })]);
    await page.waitForFunction(() => window.__tlSession.screen.deviceAsked);
    assert.deepEqual(sizes(), [[1000, 700]]);
    await page.clock.pauseAt(Date.now() + 60_000);
    // The clock moves on only once the page has handled the resize: the event comes a frame
    // after the new size.
    await page.evaluate(() => {
      window.__resizes = 0;
      addEventListener('resize', () => window.__resizes++);
    });
    for (const [width, height] of [[960, 680], [900, 650], [820, 610]]) {
      const seen = await page.evaluate(() => window.__resizes);
      await page.setViewportSize({ width, height });
      await page.waitForFunction(([w, n]) => window.innerWidth === w && window.__resizes > n, [width, seen]);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(1000);
    assert.deepEqual(sizes(), [[1000, 700], [820, 610]]);
    await page.evaluate(() => window.__tlSession.screen.toggleDeviceScreen());
    assert.deepEqual(sizes().at(-1), [0, 0]);
    await leave(page);

    lab.calls.length = 0;
    await connect(page, [hello('linux'), rights({ control: true })]);
    await page.setViewportSize({ width: 700, height: 900 });
    await page.clock.runFor(1000);
    await page.evaluate(() => window.__tlSession.screen.toggleDeviceScreen());
    await page.evaluate(() => window.__tlSession.screen.toggleDeviceScreen());
    assert.deepEqual(sizes(), []);
  });

  test('the apps panel groups windows by app and searches the apps', async () => {
    backend({ responsive: true });
    const page = await mainWindow();
    await connect(page, [hello('windows'), rights({ control: true }), { kind: 'deviceScreen', on: true }]);
    await page.click('[data-tool="apps"]');
    const panel = page.locator('[data-panel="host-apps"]');
    await panel.getByText('Loading…').waitFor();
    await panel.getByText('Reading the apps…').waitFor();
    await lab.sessionEvent({
      kind: 'windows',
      windows: [
        { id: 1, app: 'Mail', title: 'Inbox', icon: null },
        { id: 2, app: 'Files', title: 'Files', icon: null },
        { id: 3, app: 'Mail', title: 'Mail', icon: null }
      ]
    });
    await lab.sessionEvent({ kind: 'apps', apps: [{ id: 7, name: 'Calculator', icon: null }, { id: 8, name: 'Mail', icon: null }] });
    assert.deepEqual(await panel.locator('[data-app]').evaluateAll((els) => els.map((e) => e.dataset.app)), ['Mail', 'Files']);
    assert.equal(await panel.locator('[data-app="Mail"]').innerText(), 'Mail\n2 windows');
    assert.deepEqual(await panel.locator('[data-window]').allInnerTexts(), ['Inbox', 'Window']);

    const search = panel.getByPlaceholder('Search');
    await search.fill(' cALC ');
    assert.deepEqual(await panel.locator('[data-list="host-apps"] button').allInnerTexts(), ['Calculator']);
    await search.fill('zzz');
    await panel.getByText('No apps found').waitFor();

    await panel.locator('[data-window="3"]').click();
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(lab.callsOf('viewer_show_window').map((c) => c.args), [{ id: 3 }]);
  });
});

describe('remote actions', () => {
  beforeEach(async () => {
    lab = await browser.lab();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  /** Opens the dialog of a session with `events`; `answer(args)` answers each `viewer_manage`. */
  async function actions(events, { recent = [], answer = () => null } = {}) {
    backend({}, recent);
    lab.on('viewer_manage', answer);
    const page = await mainWindow();
    await connect(page, events);
    await page.click('[data-tool="actions"]');
    await dialog(page).waitFor();
    return page;
  }

  const tabs = (page) => dialog(page).getByRole('tab').allInnerTexts();
  const lastId = () => manageCalls().at(-1).id;

  test('tabs follow the offered actions; Ctrl+Alt+Del only for a Windows host with control', async () => {
    const page = await actions([hello('windows'), rights({ control: true }), manageable('processes', 'upgrades', 'restart')]);
    assert.deepEqual(await tabs(page), ['Computer', 'Running programs', 'Updates']);
    assert.equal(await dialog(page).locator('[data-row="cad"]').count(), 1);
    assert.equal(await dialog(page).locator('[data-row="privacy"]').count(), 0);
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.closest('[data-picture-box]'));
    await leave(page);

    await connect(page, [hello('windows'), rights({ control: false }), manageable('drivers')]);
    await page.click('[data-tool="actions"]');
    assert.deepEqual(await tabs(page), ['Computer', 'Drivers']);
    assert.equal(await dialog(page).locator('[data-row="cad"]').count(), 0);
    assert.ok(await dialog(page).locator('[data-row="restart"]').isDisabled());
  });

  test('waking: one of two addresses working is enough; no answer in 10 s fails', async () => {
    const recent = [
      { id: 123456789, alias: null, hostName: 'Build box', os: 'windows', lastConnected: 1, savedPassword: false, wakeable: true },
      { id: 222, alias: 'NAS', hostName: 'nas', os: 'linux', lastConnected: 1, savedPassword: false, wakeable: true },
      { id: 333, alias: null, hostName: 'printer-pc', os: 'windows', lastConnected: 1, savedPassword: false, wakeable: true }
    ];
    lab.on('recent_macs', ({ id }) => (id === 222 ? ['aa:aa:aa:aa:aa:aa', 'bb:bb:bb:bb:bb:bb'] : ['cc:cc:cc:cc:cc:cc']));
    await lab.context.clock.install();
    const page = await actions([hello('windows'), rights({ control: true }), manageable('wake')], {
      recent,
      answer: ({ target }) => {
        if (target === 'aa:aa:aa:aa:aa:aa') throw 'bad_target';
        return null;
      }
    });
    const device = (id) => dialog(page).locator(`[data-device="${id}"]`);
    assert.equal(await dialog(page).locator('[data-device]').count(), 2);
    await device(222).getByRole('button').click();
    await page.waitForFunction(() => window.__tlSession.tools.wakes['222']?.waiting.length === 1);
    const ok = manageCalls().find((a) => a.target === 'bb:bb:bb:bb:bb:bb');
    await lab.sessionEvent({ kind: 'manageDone', id: ok.id, ok: true, reason: null });
    await device(222).getByRole('button', { name: 'Wake signal sent' }).waitFor();

    await page.clock.pauseAt(Date.now() + 1000);
    await device(333).getByRole('button').click();
    await device(333).getByRole('button', { name: 'Wake', exact: true }).and(page.locator(':disabled')).waitFor();
    await page.clock.runFor(10_000);
    const failed = device(333).getByRole('button', { name: 'Could not send the wake signal' });
    await failed.waitFor();
    assert.equal(await failed.getAttribute('title'), 'No answer came from the remote computer.');
  });

  test('restart, privacy and failure texts', async () => {
    const page = await actions([hello('windows'), rights({ control: true }), manageable('restart', 'privacy'), { kind: 'reconnectGrant', secret: 's', validSecs: 60 }]);
    await dialog(page).locator('[data-row="restart"]').click();
    await page.getByRole('button', { name: 'Restart' }).last().click();
    await dialog(page).waitFor({ state: 'detached' });
    await requests(1);
    assert.equal(manageCalls().at(-1).action, 'restart');
    await lab.sessionEvent({ kind: 'manageDone', id: lastId(), ok: false, reason: 'not_permitted' });
    assert.equal(await page.evaluate(() => window.__tlSession.comeBackGrant), null);

    await page.click('[data-tool="actions"]');
    const message = dialog(page).locator('[data-message="failed"]');
    for (const [reason, shown] of [
      ['protected', 'The remote computer protects this program: it keeps the system or Tessaline running.'],
      ['bogus', 'The remote computer could not do this.'],
      ['constructor', 'The remote computer could not do this.']
    ]) {
      await lab.sessionEvent({ kind: 'manageDone', id: 999, ok: false, reason });
      assert.equal(await message.innerText(), shown);
    }

    await page.evaluate(() => (window.__tlSession.inputHeld = true));
    const before = manageCalls().length;
    await dialog(page).locator('[data-row="privacy"]').click();
    assert.equal(manageCalls().length, before);
    await page.evaluate(() => (window.__tlSession.inputHeld = false));
    await dialog(page).locator('[data-row="privacy"]').click();
    await requests(before + 1);
    assert.deepEqual(manageCalls().at(-1), { id: lastId(), action: 'privacy', target: 'on', args: null });
    await lab.sessionEvent({ kind: 'manageDone', id: lastId(), ok: true, reason: null });
    await dialog(page).getByText('Turn off privacy mode').waitFor();
  });

  test('lists: old answers are dropped, "Update all" marks every row, installers ask for arguments', async () => {
    const page = await actions([hello('windows'), rights({ control: true }), manageable('upgrades', 'install')]);
    await dialog(page).getByRole('tab', { name: 'Updates' }).click();
    await requests(1);
    const first = lastId();
    await page.evaluate(() => window.__tlSession.tools.list('upgrades'));
    await requests(2);
    await lab.sessionEvent({ kind: 'manageList', id: first, rows: [{ key: 'old', name: 'Old', detail: '' }] });
    await dialog(page).getByText('Loading…').waitFor();
    const rows = [
      { key: 'Git.Git', name: 'Git', detail: '2.44 → 2.45' },
      { key: 'Mozilla.Firefox', name: 'Firefox', detail: '125 → 126' }
    ];
    await lab.sessionEvent({ kind: 'manageList', id: lastId(), rows });
    await lab.sessionEvent({ kind: 'manageDone', id: lastId(), ok: true, reason: null });
    await dialog(page).locator('[data-key="Mozilla.Firefox"]').waitFor();
    await dialog(page).getByRole('button', { name: 'Update all' }).click();
    await page.getByText('Update all programs?').waitFor();
    await page.getByRole('button', { name: 'Update', exact: true }).last().click();
    await requests(3);
    assert.deepEqual(manageCalls().at(-1), { id: lastId(), action: 'upgrades', target: '', args: null });
    assert.deepEqual(await dialog(page).locator('[data-key] button').allInnerTexts(), ['Sent', 'Sent']);

    await dialog(page).getByRole('tab', { name: 'Install' }).click();
    await requests(4);
    await lab.sessionEvent({
      kind: 'manageList',
      id: lastId(),
      rows: [
        { key: 'C:\\in\\setup.msi', name: 'setup.msi', detail: '' },
        { key: 'C:\\in\\driver.INF', name: 'driver.INF', detail: '' }
      ]
    });
    await lab.sessionEvent({ kind: 'manageDone', id: lastId(), ok: true, reason: null });
    await dialog(page).locator('[data-key="C:\\\\in\\\\setup.msi"] button').click();
    const field = page.locator('[data-field="installer-args"]');
    assert.equal(await field.getAttribute('placeholder'), 'ALLUSERS=1');
    await field.fill('  ALLUSERS=1 ');
    await page.getByRole('button', { name: 'Install', exact: true }).last().click();
    await requests(5);
    assert.deepEqual(manageCalls().at(-1), { id: lastId(), action: 'install', target: 'C:\\in\\setup.msi', args: 'ALLUSERS=1' });
    await dialog(page).locator('[data-key="C:\\\\in\\\\driver.INF"] button').click();
    await page.getByText('Install driver.INF?').waitFor();
    assert.equal(await field.count(), 0);
  });
});
