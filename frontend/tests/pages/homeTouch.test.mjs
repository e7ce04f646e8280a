// The home screen's touch presentation: the rail layout on a tablet, the library of devices with
// its search, the recent sessions from the history, and the phone's one-column layout.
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

const NOW_S = Math.floor(Date.now() / 1000);
const EVIL = '<img src=x onerror=alert(1)>';
const device = (id, fields = {}) => ({ id, alias: null, hostName: `pc-${id}`, os: 'windows', lastConnected: NOW_S - 7200, savedPassword: false, wakeable: false, ...fields });
const session = (id, peerId, started, fields = {}) => ({
  id,
  direction: 'outgoing',
  peerId,
  peerName: '',
  started,
  ended: started + 600,
  endReason: null,
  permissions: null,
  unattended: false,
  files: [],
  inputEvents: 0,
  foldersBrowsed: 0,
  sound: false,
  microphone: false,
  screenshots: 0,
  events: [],
  ...fields
});

async function waitFor(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

const PICTURE = 'data:image/svg+xml;utf8,<svg xmlns="http://www.w3.org/2000/svg" width="32" height="18"><rect width="32" height="18" fill="red"/></svg>';
const app = (id, name) => ({ id, name, icon: null, cpu: 0, memory: 0, runtime: 0 });
// An errand's replies: a screenshot, the installed programs, and done for everything else.
const errands = ({ asks }) =>
  asks.map((a) =>
    a.kind === 'screenshot'
      ? { kind: 'screenshot', picture: PICTURE }
      : a.kind === 'installed'
        ? { kind: 'installed', apps: [app(1, 'Notepad')] }
        : a.kind === 'running'
          ? { kind: 'running', apps: [] }
          : a.kind === 'programs' || a.kind === 'systemUpdates' || a.kind === 'upgrades'
            ? { kind: 'rows', rows: [] }
            : { kind: 'done', ok: true, reason: '' }
  );

const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));

async function home(viewport, { rows = [], history = [], signedIn = false } = {}) {
  lab = await browser.lab({ viewport, hasTouch: true });
  const answers = {
    support_info: () => null,
    account_info: () => ({ signedIn: typeof signedIn === 'function' ? signedIn() : signedIn }),
    get_settings: () => ({ unattended: false }),
    tray_labels: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    host_info: () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }),
    recent_list: () => rows,
    history_list: () => history,
    viewer_cooldown: () => 0,
    dev_autoconnect: () => null,
    presence: ({ ids }) => ids.map((id) => id === '123456789'),
    'plugin:window|set_decorations': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:window|is_maximized': () => false
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  await lab.context.addInitScript(() => localStorage.setItem('tessaline.mobile', '1'));
  const page = await lab.open('main', '/');
  await page.locator('[data-home]').waitFor();
  return page;
}

describe('touch home', () => {
  test('a landscape tablet: a 372 px rail with the recent sessions beside a three-column library', async () => {
    const rows = [device(123456789, { alias: EVIL }), device(555000111, { wakeable: true }), device(555000222)];
    const history = [
      ...Array.from({ length: 25 }, (_, i) => session(100 + i, 555000111, NOW_S - 3 * 86400 - i * 60)),
      session(1, 123456789, NOW_S - 60, { peerName: EVIL, files: [{ name: 'a', size: 1, sent: true }] }),
      session(2, 555000222, NOW_S - 120, { direction: 'incoming' })
    ];
    const page = await home({ width: 1024, height: 768 }, { rows, history });
    const rail = page.locator('[data-rail]');
    await rail.waitFor();
    assert.equal(await page.locator('[data-home]').getAttribute('data-rail-layout'), 'side');
    assert.equal(Math.round((await rail.boundingBox()).width), 372);
    await page.locator('[data-library="3"]').waitFor();
    assert.equal(await page.locator('[data-library] [data-device]').count(), 3);
    // presence: online, off but wakeable, off
    const chip = (id) => page.locator(`[data-device="${id}"] [data-presence]`);
    await chip(555000222).waitFor();
    assert.deepEqual(
      [await chip(123456789).textContent(), await chip(555000111).textContent(), await chip(555000222).textContent()],
      ['Online', 'Off · can be woken', 'Off']
    );
    assert.equal(await page.locator('[data-device="123456789"] [data-name]').textContent(), EVIL);

    const sessions = page.locator('[data-recent-sessions] [data-session-row]');
    await sessions.first().waitFor();
    assert.equal(await page.locator('[data-recent-sessions] h2').textContent(), 'Recent sessions');
    assert.equal(await sessions.count(), 20);
    const first = sessions.first();
    assert.match(await first.locator('[data-when]').textContent(), /^Today /);
    assert.equal(await first.locator('[dir="auto"]').textContent(), EVIL);
    assert.match(await first.locator('[data-detail]').textContent(), /^10 min(s)? · 1 file$/);
    assert.equal(await page.locator('img[src="x"]').count(), 0);

    // the search matches the ID by its digits
    await page.locator('[data-search]').fill('123 456');
    await page.waitForFunction(() => document.querySelectorAll('[data-library] [data-device]').length === 1);
    assert.equal(await page.locator('[data-library] [data-device]').getAttribute('data-device'), '123456789');
    await page.locator('[data-search]').fill('pc-555000');
    await page.waitForFunction(() => document.querySelectorAll('[data-library] [data-device]').length === 2);
  });

  test('a portrait tablet has the rail on top and two columns; a phone keeps one column without window controls', async () => {
    const rows = [device(555000111), device(555000222)];
    let page = await home({ width: 768, height: 1024 }, { rows });
    await page.locator('[data-rail]').waitFor();
    assert.equal(await page.locator('[data-home]').getAttribute('data-rail-layout'), 'top');
    await page.locator('[data-library="2"]').waitFor();
    assert.equal(await page.locator('[data-recent-sessions]').count(), 0);
    await lab.close();
    lab = null;

    page = await home({ width: 390, height: 844 }, { rows });
    await page.locator('[data-device]').first().waitFor();
    assert.equal(await page.locator('[data-rail]').count(), 0);
    assert.equal(await page.locator('[data-library]').count(), 0);
    assert.equal(await page.locator('[data-window-controls], [data-spot="favorites"]').count(), 0);
  });

  test('on a phone the settings fill the page instead of opening a window, and closing them reads the settings again', async () => {
    const page = await home({ width: 390, height: 844 });
    const reads = () => lab.callsOf('get_settings').length;
    await page.locator('[data-settings-button]').tap();
    const inPage = page.locator('[data-in-page-settings]');
    await inPage.locator('[data-settings] [data-group-list]').waitFor();
    assert.equal(lab.callsOf('plugin:webview|create_webview_window').length, 0);
    const before = reads();
    await inPage.locator('[data-back]').tap();
    await inPage.waitFor({ state: 'detached' });
    for (let i = 0; i < 600 && reads() === before; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(reads() > before);
  });

  test('the device panel is a sheet of 62 % on a portrait tablet and the whole width on a phone', async () => {
    const rows = [device(555000111, { savedPassword: true, alias: EVIL })];
    const panelOn = async (viewport) => {
      const page = await home(viewport, { rows });
      lab.on('errand', () => []);
      await page.locator('[data-device="555000111"]').first().tap();
      const panel = page.locator('[data-device-panel="555000111"]');
      await panel.waitFor();
      assert.equal(await panel.locator('[data-device-name]').textContent(), EVIL);
      assert.equal(await page.locator('img[src="x"]').count(), 0);
      return { page, box: await panel.boundingBox() };
    };
    let { page, box } = await panelOn({ width: 768, height: 1024 });
    assert.equal(Math.round(box.height), Math.round(1024 * 0.62));
    assert.equal(Math.round(box.width), 768);
    assert.equal(await page.locator('[data-device-backdrop]').count(), 1);
    await lab.close();
    lab = null;

    ({ page, box } = await panelOn({ width: 390, height: 844 }));
    assert.equal(Math.round(box.width), 390);
    assert.equal(await page.locator('[data-device-backdrop]').count(), 0);
    // a Windows device with a saved password offers program mode from the panel
    await page.locator('[data-device-panel] footer').getByRole('button', { name: 'Use a program' }).waitFor();
  });

  test('while connecting, the rail is covered by the device, the steps and the notes; Cancel gives up', async () => {
    const page = await home({ width: 1024, height: 768 }, { rows: [device(123456789, { alias: EVIL, os: 'linux' })] });
    lab.scriptSession([]);
    lab.on('viewer_chat', () => null);
    const box = page.locator('[data-rail] [data-connect-box]');
    await box.locator('input[inputmode="numeric"]').fill('123456789');
    await box.getByRole('button', { name: 'Connect', exact: true }).tap();
    const screen = page.locator('[data-connecting-screen]');
    await screen.locator('[data-os-picture="linux"]').waitFor();
    const shown = await screen.boundingBox();
    assert.deepEqual([shown.x, shown.y, shown.width, shown.height], [0, 0, 1024, 768]);
    assert.equal(await screen.locator('[data-connecting-name]').textContent(), EVIL);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(await texts(screen.locator('[data-connecting-id]')), ['123-456-789 · Linux']);
    const steps = () => screen.locator('[data-step]').evaluateAll((els) => els.map((e) => [e.textContent.trim(), e.dataset.state]));
    assert.deepEqual(await steps(), [
      ['Reaching the computer', 'active'],
      ['Waiting for them to accept', 'waiting']
    ]);
    assert.equal(await screen.locator('[data-note-hint]').textContent(), 'You can write once they are asked to accept.');
    const note = screen.getByRole('textbox');
    assert.equal(await note.isDisabled(), true);

    await lab.sessionEvent({ kind: 'awaitingApproval' });
    await screen.locator('[data-step="tablet.approval"][data-state="active"]').waitFor();
    assert.deepEqual(await steps(), [
      ['Reaching the computer', 'done'],
      ['Waiting for them to accept', 'active']
    ]);
    assert.equal(await screen.locator('[data-note-hint]').textContent(), 'They see it while they decide whether to accept.');
    await note.fill('on my way');
    await note.press('Enter');
    await waitFor(() => lab.callsOf('viewer_chat').length === 1, 'the note');
    assert.equal(lab.callsOf('viewer_chat')[0].args.text, 'on my way');

    await screen.locator('[data-connecting-cancel]').tap();
    await screen.waitFor({ state: 'detached' });
    assert.equal(lab.callsOf('viewer_cancel_connect').length, 1);
  });

  test('a saved device run from its panel: the connecting screen shows its last screenshot, no approval step, and the program', async () => {
    const page = await home({ width: 768, height: 1024 }, { rows: [device(555000111, { savedPassword: true, alias: 'Desk' })] });
    lab.on('errand', errands);
    lab.scriptSession([]);
    await page.locator('[data-device="555000111"]').first().tap();
    const panel = page.locator('[data-device-panel="555000111"]');
    await panel.locator('[data-screen] img').waitFor();
    await panel.locator('[data-tab="apps"]').tap();
    await panel.locator('[data-app="Notepad"] [data-run]').tap();
    const screen = page.locator('[data-connecting-screen]');
    await screen.waitFor();
    assert.equal(await screen.locator('[data-connecting-shot]').getAttribute('src'), PICTURE);
    await waitFor(async () => (await screen.locator('[data-step]').count()) === 2, 'the saved device');
    assert.deepEqual(await texts(screen.locator('[data-step]')), ['Reaching the computer', 'Then Notepad opens']);
    assert.equal(await screen.locator('[data-connecting-name]').textContent(), 'Desk');
    assert.equal(lab.callsOf('viewer_connect').length, 1);
  });

  test('on a phone the device panel goes back instead of closing, lists its tabs as rows and slides to them', async () => {
    const rows = [device(555000111, { savedPassword: true, alias: 'Desk' }), device(555000222, { savedPassword: true, os: 'linux', alias: 'Lab' })];
    const page = await home({ width: 390, height: 844 }, { rows });
    lab.on('errand', errands);
    await page.locator('[data-device="555000111"]').first().tap();
    const panel = page.locator('[data-device-panel="555000111"]');
    await panel.locator('[data-tab-rows]').waitFor();
    assert.equal(await panel.locator('[role="tablist"]').count(), 0);
    assert.equal(await panel.getByRole('button', { name: 'Close panel' }).count(), 0);
    // setup is no row beside apps: its package lists open the apps tab
    assert.deepEqual(await texts(panel.locator('[data-tab-row]')), ['Apps', 'Files', 'Updates']);
    await panel.locator('[data-tab-row="apps"]').tap();
    await panel.locator('[data-panel-page="apps"] [data-lists]').waitFor();
    await panel.locator('[data-app="Notepad"]').waitFor();
    assert.deepEqual(await texts(panel.locator('[data-panel-title] > *')), ['Apps', 'Desk']);
    assert.equal(await panel.getByText('Run a program').count(), 0);
    await panel.locator('[data-panel-back]').tap();
    await panel.locator('[data-panel-page="general"] [data-tab-rows]').waitFor();
    assert.equal(await panel.locator('[data-panel-title]').count(), 0);

    // Escape goes back from a tab, then closes the panel
    await panel.locator('[data-tab-row="updates"]').tap();
    await panel.locator('[data-panel-page="updates"]').waitFor();
    await page.keyboard.press('Escape');
    await panel.locator('[data-panel-page="general"]').waitFor();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });

    // without an apps tab, setup is a row of its own
    await page.locator('[data-device="555000222"]').first().tap();
    const linux = page.locator('[data-device-panel="555000222"] [data-tab-rows]');
    await linux.waitFor();
    assert.deepEqual(await texts(linux.locator('[data-tab-row]')), ['Files', 'Setup']);
    await page.locator('[data-device-panel] [data-panel-back]').tap();
    await page.locator('[data-device-panel]').waitFor({ state: 'detached' });
  });

  test('the invite button stands beside the settings in the touch header and the rail while inviting is allowed', async () => {
    const cases = [
      [{ width: 390, height: 844 }, 'header', ['theme', 'invite', 'settings']],
      [{ width: 768, height: 1024 }, '[data-rail]', ['invite', 'theme', 'settings']],
      [{ width: 1024, height: 768 }, '[data-rail]', ['invite', 'theme', 'settings']]
    ];
    for (const [viewport, where, want] of cases) {
      let signedIn = true;
      const page = await home(viewport, { signedIn: () => signedIn });
      lab.on('team_call', () => Promise.reject('signed_out'));
      const button = page.locator(`${where} [data-invite-button]`);
      await button.waitFor();
      const order = await button.evaluate((b) =>
        [...b.parentElement.querySelectorAll('button')].map((e) => (e.hasAttribute('data-invite-button') ? 'invite' : e.hasAttribute('data-settings-button') ? 'settings' : 'theme'))
      );
      assert.deepEqual(order, want, `${viewport.width}×${viewport.height}`);
      await button.tap();
      await page.locator('[data-invite]').waitFor();
      await page.locator('[data-invite-close]').tap();
      await page.locator('[data-invite]').waitFor({ state: 'detached' });

      signedIn = false;
      await lab.emit('account-changed');
      await button.waitFor({ state: 'detached' });
      assert.deepEqual(lab.errors, []);
      await lab.close();
      lab = null;
    }
  });
});
