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

async function home(viewport, { rows = [], history = [] } = {}) {
  lab = await browser.lab({ viewport, hasTouch: true });
  const answers = {
    support_info: () => null,
    account_info: () => ({ signedIn: false }),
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
});
