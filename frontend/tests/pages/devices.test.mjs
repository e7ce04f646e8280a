// The device panel and the bulk bar on the built main page: errands answered per test, the file
// dialog and window drops scripted, timers driven by the page clock.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launch } from './harness.mjs';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

const device = (id, os, extra = {}) => ({
  id,
  alias: null,
  hostName: `host-${id}`,
  os,
  lastConnected: 0,
  savedPassword: true,
  wakeable: false,
  ...extra
});
const LINUX = device(111222333, 'linux');
const WIN = device(444555666, 'windows', { alias: 'Office PC' });
const MAC = device(777888999, 'macos');
const ODD = device(123123123, 'plan9');

const PICTURE_A = 'data:image/svg+xml;utf8,<svg xmlns="http://www.w3.org/2000/svg" width="32" height="18"><rect width="32" height="18" fill="red"/></svg>';
const PICTURE_B = 'data:image/svg+xml;utf8,<svg xmlns="http://www.w3.org/2000/svg" width="32" height="18"><rect width="32" height="18" fill="blue"/></svg>';
const HEALTH = { cpu: 12, gpu: 3, ramUsed: GiB, ramTotal: 4 * GiB, diskUsed: 10 * GiB, diskTotal: 100 * GiB, cpuTemp: 50, gpuTemp: 40, uptime: 60 };
const DONE = { kind: 'done', ok: true, reason: '' };

// A reply for each ask of an errand: the test's own answer for its kind, else a plain one.
function replies(own = {}) {
  const plain = {
    screenshot: () => ({ kind: 'screenshot', picture: PICTURE_A }),
    running: () => ({ kind: 'running', apps: [] }),
    installed: () => ({ kind: 'installed', apps: [] }),
    health: () => ({ kind: 'health', ...HEALTH }),
    programs: () => ({ kind: 'rows', rows: [] }),
    systemUpdates: () => ({ kind: 'rows', rows: [] }),
    upgrades: () => ({ kind: 'rows', rows: [] }),
    listDir: () => ({ kind: 'dir', listing: { path: '', parent: null, entries: [], error: null } })
  };
  return (args) => {
    if (args.asks.length === 0) return [own.transfer ? own.transfer(args) : DONE];
    return args.asks.map((ask) => (own[ask.kind] ?? plain[ask.kind] ?? (() => DONE))(ask, args));
  };
}

const deferred = () => {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
};

async function until(check, what = 'the condition') {
  const end = Date.now() + 30_000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  lab = await browser.lab();
  lab.on('support_info', () => null);
});
afterEach(async () => {
  assert.deepEqual(lab.foreign, []);
  await lab.close();
});

async function openHome(devices, answer = replies()) {
  lab.on('recent_list', () => devices);
  lab.on('errand', answer);
  const page = await lab.open('main', '/');
  await page.locator('[data-group="unattended"]').waitFor();
  return page;
}

async function openPanel(page, row) {
  const open = page.locator('[data-device-panel]');
  if ((await open.count()) > 0) {
    await page.getByRole('button', { name: 'Close panel' }).click();
    await open.waitFor({ state: 'detached' });
  }
  await page.locator(`[data-group="unattended"] [data-device="${row.id}"]`).click();
  const panel = page.locator(`[data-device-panel="${row.id}"]`);
  await panel.waitFor();
  return panel;
}

const errandsOf = (kind) => lab.callsOf('errand').filter((c) => c.args.asks.some((a) => a.kind === kind));
const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));

describe('device panel', () => {
  test('tabs follow the operating system; a Linux Setup tab is only the installer drop zone', async () => {
    const page = await openHome([LINUX, WIN, MAC, ODD]);
    const cases = [
      [LINUX, ['General', 'Files', 'Setup']],
      [WIN, ['General', 'Apps', 'Files', 'Updates', 'Setup']],
      [MAC, ['General', 'Apps', 'Files', 'Updates', 'Setup']],
      [ODD, ['General', 'Files']]
    ];
    for (const [row, tabs] of cases) {
      const panel = await openPanel(page, row);
      assert.deepEqual(await texts(panel.getByRole('tab')), tabs, row.os);
    }
    const panel = await openPanel(page, LINUX);
    await panel.getByRole('tab', { name: 'Setup' }).click();
    await panel.locator('[data-installer-drop]').waitFor();
    assert.equal(await panel.locator('[data-lists], [data-programs]').count(), 0);
    lab.on('plugin:dialog|open', () => null);
    await panel.locator('[data-installer-drop]').click();
    await until(() => lab.callsOf('plugin:dialog|open').length === 1, 'the file dialog');
    assert.deepEqual(lab.callsOf('plugin:dialog|open')[0].args.options.filters, [{ name: 'Installers', extensions: ['AppImage'] }]);
  });

  test('a second Refresh during a look is impossible; a power action asked meanwhile runs after the look', async () => {
    const gate = deferred();
    const log = [];
    const answer = replies();
    const page = await openHome([WIN], async (args) => {
      const kind = args.asks[0].kind;
      log.push(`start ${kind}`);
      if (kind === 'screenshot') await gate.promise;
      log.push(`end ${kind}`);
      return answer(args);
    });
    const panel = await openPanel(page, WIN);
    await until(() => log.length === 1, 'the look');
    assert.ok(await panel.locator('[data-refresh]').isDisabled());
    await panel.locator('[data-power]').click();
    await panel.getByRole('menuitem', { name: 'Restart' }).click();
    await page.getByRole('heading', { name: 'Restart Office PC?' }).waitFor();
    await page.locator('[data-confirm]').click();
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(log, ['start screenshot']);
    gate.resolve();
    await until(() => log.length === 4, 'the power errand');
    assert.deepEqual(log, ['start screenshot', 'end screenshot', 'start power', 'end power']);
    assert.deepEqual(errandsOf('power')[0].args.asks, [{ kind: 'power', action: 'restart' }]);
    await panel.locator('[data-panel-note]', { hasText: 'Restarting' }).waitFor();
  });

  for (const [code, wakeable, text, wake] of [
    ['no_password', true, 'No password is saved for this device.', false],
    ['host_offline', true, "The device couldn't be reached; it may be off or offline.", true],
    ['host_offline', false, "The device couldn't be reached; it may be off or offline.", false],
    ['constructor', false, "The device couldn't be reached; it may be off or offline.", false]
  ]) {
    test(`a failed errand "${code}" on a ${wakeable ? 'wakeable' : 'plain'} device`, async () => {
      const row = { ...WIN, wakeable };
      const page = await openHome([row], () => Promise.reject(code));
      const panel = await openPanel(page, row);
      await panel.locator('[data-panel-error]', { hasText: text }).waitFor();
      assert.equal(await panel.locator('[data-wake]').count(), wake ? 1 : 0);
      if (wake) {
        lab.on('recent_wake', () => null);
        await panel.locator('[data-wake]').click();
        await panel.locator('[data-wake]', { hasText: 'Wake signal sent' }).waitFor();
        assert.deepEqual(lab.callsOf('recent_wake')[0].args, { id: row.id });
      }
    });
  }

  test('a device screenshotted earlier shows its picture and age at once, then the new one', async () => {
    const gate = deferred();
    let looks = 0;
    const answer = replies({ screenshot: () => ({ kind: 'screenshot', picture: looks === 1 ? PICTURE_A : PICTURE_B }) });
    const page = await openHome([WIN], async (args) => {
      if (args.asks[0].kind === 'screenshot' && ++looks === 2) await gate.promise;
      return answer(args);
    });
    let panel = await openPanel(page, WIN);
    const picture = panel.getByRole('img', { name: 'Screenshot' });
    await until(() => looks === 1);
    assert.equal(await picture.getAttribute('src'), PICTURE_A);
    await panel.getByRole('button', { name: 'Close panel' }).click();
    await panel.waitFor({ state: 'detached' });
    panel = await openPanel(page, WIN);
    await until(() => looks === 2, 'the second look');
    assert.equal(await picture.getAttribute('src'), PICTURE_A);
    assert.match(await panel.locator('[data-screen-age]').innerText(), /^Screen, \d+ seconds? ago$/);
    gate.resolve();
    await page.waitForFunction((src) => document.querySelector('[data-screen] img')?.getAttribute('src') === src, PICTURE_B);
  });

  test('health bars and details', async () => {
    const first = { cpu: 80, gpu: null, ramUsed: 1.5 * GiB, ramTotal: 12 * GiB, diskUsed: 700 * MiB, diskTotal: 0, cpuTemp: 61, gpuTemp: null, uptime: 90000 };
    const second = { cpu: 79, gpu: 5, ramUsed: 700 * MiB, ramTotal: 0, diskUsed: GiB, diskTotal: 2 * GiB, cpuTemp: null, gpuTemp: 55, uptime: 3700 };
    const other = { ...LINUX, id: 222333444 };
    const page = await openHome([LINUX, other], (args) => {
      const health = args.id === String(LINUX.id) ? first : second;
      return replies({ health: () => ({ kind: 'health', ...health }) })(args);
    });
    const bar = (panel, label) => panel.locator(`[data-bar="${label}"] [data-value]`);
    const cases = [
      [LINUX, { CPU: '80%', RAM: '13%', GPU: '—', Disk: '0%' }, ['CPU'], ['RAM', '1.5 GB / 12 GB', 'Disk', '700 MB / 0 MB', 'CPU temperature', '61°C', 'Up for', '1 d 1 h']],
      [other, { CPU: '79%', RAM: '0%', GPU: '5%', Disk: '50%' }, [], ['RAM', '700 MB / 0 MB', 'Disk', '1.0 GB / 2.0 GB', 'GPU temperature', '55°C', 'Up for', '1 h 1 min']]
    ];
    for (const [row, values, amber, details] of cases) {
      const panel = await openPanel(page, row);
      await bar(panel, 'CPU').filter({ hasText: values.CPU }).waitFor();
      for (const [label, value] of Object.entries(values)) assert.equal(await bar(panel, label).innerText(), value, `${row.id} ${label}`);
      const marked = await panel.locator('[data-bar]').evaluateAll((els) => els.filter((e) => e.querySelector('[data-amber]')).map((e) => e.dataset.bar));
      assert.deepEqual(marked, amber);
      await panel.getByRole('button', { name: 'Details' }).click();
      assert.deepEqual(await texts(panel.locator('[data-details] dt, [data-details] dd')), details);
      await panel.getByRole('button', { name: 'Less' }).click();
    }
  });

  test('apps: words search, the uninstall match and Run', async () => {
    const apps = ['Zoom', 'Visual Studio Code', 'Code Writer', 'Notepad'].map((name, i) => ({ id: i + 1, name, icon: null, memory: 0, cpu: 0, runtime: 0 }));
    const page = await openHome(
      [WIN],
      replies({
        installed: () => ({ kind: 'installed', apps }),
        programs: () => ({ kind: 'rows', rows: [{ key: 'zoom-64', name: 'Zoom Workplace (64-bit)', detail: '6.1' }] })
      })
    );
    lab.on('viewer_connect', () => new Promise(() => {}));
    const panel = await openPanel(page, WIN);
    await panel.getByRole('tab', { name: 'Apps' }).click();
    const rows = panel.locator('[data-app]');
    await rows.first().waitFor();
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.app)), ['Code Writer', 'Notepad', 'Visual Studio Code', 'Zoom']);
    assert.deepEqual(await panel.locator('[data-uninstall]').evaluateAll((els) => els.map((e) => e.closest('[data-app]').dataset.app)), ['Zoom']);
    const search = panel.getByRole('textbox', { name: 'Search programs…' });
    await search.fill('code');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.app)), ['Code Writer', 'Visual Studio Code']);
    await search.fill('studio CODE');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.app)), ['Visual Studio Code']);
    await search.fill('excel');
    await panel.getByText('Nothing found').waitFor();
    await search.fill('');
    await panel.locator('[data-app="Notepad"] [data-run]').click();
    await panel.waitFor({ state: 'detached' });
    await until(() => lab.callsOf('viewer_connect').length === 1, 'the program session');
    const call = lab.callsOf('viewer_connect')[0].args;
    assert.equal(call.id, String(WIN.id));
    assert.equal(call.program, true);
  });

  test('files: roots, folders, choices, new folders, drops and sizes', async () => {
    const roots = [
      { name: 'C:\\', is_dir: true, size: 0 },
      { name: 'C:\\Users\\me', is_dir: true, size: 0 }
    ];
    const inside = [
      { name: 'a.txt', is_dir: false, size: 1536 },
      { name: 'b.bin', is_dir: false, size: 3 * MiB },
      { name: 'docs', is_dir: true, size: 0 }
    ];
    const page = await openHome(
      [WIN],
      replies({
        listDir: (ask) => ({ kind: 'dir', listing: { path: ask.path, parent: null, entries: ask.path === '' ? roots : inside, error: null } })
      })
    );
    const panel = await openPanel(page, WIN);
    await panel.getByRole('tab', { name: 'Files' }).click();
    await panel.locator('[data-entry]').first().waitFor();
    assert.deepEqual(await texts(panel.locator('[data-entry]')), ['C:', 'me C:\\Users']);
    assert.equal(await panel.locator('input[type=checkbox], [data-drop], [data-download], [data-delete], [data-new-folder]').count(), 0);

    await panel.locator('[data-entry]').nth(1).locator('button').click();
    await panel.locator('[data-entry="a.txt"]').waitFor();
    assert.deepEqual(await texts(panel.locator('[data-crumb]')), ['C:', 'Users', 'me']);
    assert.deepEqual(await panel.locator('[data-crumb]').evaluateAll((els) => els.map((e) => e.dataset.crumb)), ['C:\\', 'C:\\Users', 'C:\\Users\\me']);
    assert.deepEqual(await texts(panel.locator('[data-size]')), ['2 KB', '3 MB']);

    for (const name of ['a.txt', 'b.bin', 'docs']) await panel.getByRole('checkbox', { name }).check();
    assert.equal(await panel.locator('[data-download]').innerText(), 'Download 2');
    await panel.locator('[data-delete]').click();
    await page.getByRole('heading', { name: 'Delete 3 items?' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();

    const before = lab.callsOf('errand').length;
    for (const name of ['a/b', 'a\\b', '   ']) {
      await panel.locator('[data-new-folder]').click();
      await panel.getByRole('textbox', { name: 'Folder name' }).fill(name);
      await panel.getByRole('textbox', { name: 'Folder name' }).press('Enter');
    }
    await panel.locator('[data-new-folder]').click();
    await panel.getByRole('textbox', { name: 'Folder name' }).fill(' new ');
    await panel.locator('[data-make]').click();
    await until(() => errandsOf('makeDir').length === 1, 'the new folder');
    assert.equal(lab.callsOf('errand').length, before + 1);
    assert.deepEqual(errandsOf('makeDir')[0].args.asks, [
      { kind: 'makeDir', path: 'C:\\Users\\me\\new' },
      { kind: 'listDir', path: 'C:\\Users\\me' }
    ]);

    const zone = await panel.locator('[data-drop]').boundingBox();
    await lab.emit('drag-drop', { paths: ['/tmp/x.txt'], position: { x: zone.x + zone.width / 2, y: zone.y - 40 } });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(lab.callsOf('errand').filter((c) => c.args.transfer).length, 0);
    await lab.emit('drag-drop', { paths: ['/tmp/x.txt'], position: { x: zone.x + zone.width / 2, y: zone.y + zone.height / 2 } });
    await panel.locator('[data-panel-note]', { hasText: '1 file sent.' }).waitFor();
    assert.deepEqual(
      lab.callsOf('errand').filter((c) => c.args.transfer).map((c) => c.args.transfer),
      [{ kind: 'put', file: '/tmp/x.txt', dir: 'C:\\Users\\me' }]
    );
  });
});

describe('updates and setup tabs', () => {
  test('a searching device is asked again every 20 s until rows arrive', async () => {
    await lab.context.clock.install();
    let searches = 0;
    const page = await openHome(
      [WIN],
      replies({
        systemUpdates: () =>
          ++searches < 3 ? { kind: 'done', ok: true, reason: 'searching' } : { kind: 'rows', rows: [{ key: 'KB1', name: 'Cumulative update', detail: '80 MB \u21bb' }] }
      })
    );
    const panel = await openPanel(page, WIN);
    await panel.getByRole('tab', { name: 'Updates' }).click();
    await panel.getByText('The computer is searching for updates', { exact: false }).waitFor();
    await until(() => searches === 1);
    await page.clock.runFor(19_000);
    assert.equal(searches, 1);
    await page.clock.runFor(1_500);
    await until(() => searches === 2, 'the second search');
    await page.clock.runFor(20_000);
    await panel.locator('[data-update="KB1"]').waitFor();
    assert.equal(searches, 3);
    assert.equal(await panel.locator('[data-update="KB1"] [data-detail]').innerText(), '80 MB · restarts');
    assert.equal(await panel.locator('[data-updates-badge]').innerText(), '1');
    await page.clock.runFor(60_000);
    assert.equal(searches, 3);
  });

  test('installing: only upgrades, and a failing update service', async () => {
    let failing = false;
    const page = await openHome(
      [WIN],
      replies({
        systemUpdates: () => ({ kind: 'rows', rows: failing ? [{ key: 'KB2', name: 'Security update', detail: '' }] : [] }),
        upgrades: () => ({ kind: 'rows', rows: [{ key: 'Git.Git', name: 'Git', detail: '2.45 → 2.46' }] }),
        upgrade: () => DONE,
        systemUpdate: () => ({ kind: 'done', ok: false, reason: 'update_service' })
      })
    );
    const panel = await openPanel(page, WIN);
    await panel.getByRole('tab', { name: 'Updates' }).click();
    await panel.locator('[data-install-updates]', { hasText: 'Install 1 update' }).click();
    await panel.locator('[data-panel-note]', { hasText: 'Updates installed.' }).waitFor();
    assert.deepEqual(errandsOf('upgrade')[0].args.asks, [{ kind: 'upgrade', keys: ['Git.Git'] }]);

    failing = true;
    await panel.getByRole('button', { name: 'Check again' }).click();
    await panel.locator('[data-install-updates]', { hasText: 'Install 2 updates' }).click();
    await panel.locator('[data-updates-error]', { hasText: "Windows Update didn't answer. Try again in a moment." }).waitFor();
    assert.deepEqual(errandsOf('systemUpdate')[0].args.asks, [
      { kind: 'systemUpdate', keys: ['KB2'], restart: false },
      { kind: 'upgrade', keys: ['Git.Git'] }
    ]);
  });

  test('package lists: typed IDs, replacing in place, junk dropped, a partly failed install', async () => {
    const page = await openHome(
      [WIN],
      replies({
        packages: (ask) => ({ kind: 'rows', rows: ask.ids.map((key, i) => ({ key, name: key, detail: i < 2 ? 'failed' : 'ok' })) })
      })
    );
    await page.evaluate(() =>
      localStorage.setItem(
        'tessaline.packageLists',
        JSON.stringify([{ name: 'Base', ids: ['a', 'b', 'c', 'd', 'e'] }, { name: 7, ids: [] }, { name: 'Bad', ids: ['x y'] }, { name: 'Tools', ids: ['vlc'] }])
      )
    );
    const panel = await openPanel(page, WIN);
    await panel.getByRole('tab', { name: 'Setup' }).click();
    const lists = panel.locator('[data-list]');
    await lists.first().waitFor();
    assert.deepEqual(await lists.evaluateAll((els) => els.map((e) => e.dataset.list)), ['Base', 'Tools']);

    await panel.locator('[data-new-list]').click();
    await panel.getByRole('textbox', { name: 'List name' }).fill('Base');
    await panel.getByRole('textbox', { name: 'winget IDs, e.g. Google.Chrome, 7zip.7zip' }).fill('Google.Chrome, 7zip.7zip;Google.Chrome bad/id');
    await panel.locator('[data-save]').click();
    assert.deepEqual(await lists.evaluateAll((els) => els.map((e) => e.dataset.list)), ['Base', 'Tools']);
    assert.equal(await panel.locator('[data-list="Base"] [data-ids]').innerText(), 'Google.Chrome, 7zip.7zip');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tessaline.packageLists'))), [
      { name: 'Base', ids: ['Google.Chrome', '7zip.7zip'] },
      { name: 'Tools', ids: ['vlc'] }
    ]);

    await page.evaluate(() =>
      localStorage.setItem('tessaline.packageLists', JSON.stringify([{ name: 'Five', ids: ['a', 'b', 'c', 'd', 'e'] }]))
    );
    await panel.getByRole('tab', { name: 'General' }).click();
    await panel.getByRole('tab', { name: 'Setup' }).click();
    await panel.locator('[data-list="Five"] [data-install-list]').click();
    await panel.locator('[data-panel-error]', { hasText: '3 of 5 installed. Not installed: a, b' }).waitFor();
  });

  test('an installer for another system fails at once, without an errand', async () => {
    const page = await openHome([LINUX]);
    const panel = await openPanel(page, LINUX);
    await panel.getByRole('tab', { name: 'Setup' }).click();
    const zone = await panel.locator('[data-installer-drop]').boundingBox();
    const before = lab.callsOf('errand').length;
    await lab.emit('drag-drop', { paths: ['/home/me/setup.exe'], position: { x: zone.x + 10, y: zone.y + 10 } });
    await panel.locator('[data-panel-error]', { hasText: 'setup.exe is for another system.' }).waitFor();
    assert.equal(lab.callsOf('errand').length, before);
  });
});

describe('bulk jobs', () => {
  async function pick(page, rows) {
    for (const row of rows) await page.locator(`[data-group="unattended"] [data-device="${row.id}"]`).click({ modifiers: ['Control'] });
    await page.locator('[data-bulk-bar]').waitFor();
  }
  const statuses = (page) =>
    page.locator('[data-job-row]').evaluateAll((els) => els.map((e) => [e.dataset.jobRow, e.querySelector('[data-status-text]').textContent.trim()]));

  test('Update skips the Linux device and runs on the Windows ones', async () => {
    const win2 = device(444555667, 'windows');
    const page = await openHome([LINUX, WIN, win2]);
    await pick(page, [LINUX, WIN, win2]);
    await page.locator('[data-bulk="update"]').click();
    await page.getByRole('heading', { name: 'Install waiting updates on 3 computers?' }).waitFor();
    await page.locator('[data-confirm]').click();
    await page.locator('[data-job-close]').waitFor();
    assert.deepEqual(await statuses(page), [
      [String(LINUX.id), 'not on this computer'],
      [String(WIN.id), 'done'],
      [String(win2.id), 'done']
    ]);
    assert.deepEqual(lab.callsOf('errand').filter((c) => c.args.asks[0]?.kind === 'systemUpdate').map((c) => [c.args.id, c.args.asks]).sort(), [
      [String(WIN.id), [{ kind: 'systemUpdate', keys: [], restart: false }, { kind: 'upgrade', keys: [] }]],
      [String(win2.id), [{ kind: 'systemUpdate', keys: [], restart: false }, { kind: 'upgrade', keys: [] }]]
    ]);
  });

  test('an unreachable wakeable device is woken, waited for 60 s and tried once more', async () => {
    await lab.context.clock.install();
    const sleepy = device(555666777, 'windows', { wakeable: true });
    const failed = device(555666778, 'windows', { wakeable: true });
    const page = await openHome([sleepy, failed], (args) => (args.asks[0]?.kind === 'power' ? Promise.reject('host_offline') : replies()(args)));
    lab.on('recent_wake', ({ id }) => (id === failed.id ? Promise.reject('no_address') : null));
    await pick(page, [sleepy, failed]);
    await page.locator('[data-bulk="power"]').click();
    await page.getByRole('menuitem', { name: 'Sleep' }).click();
    await page.getByRole('heading', { name: 'Put 2 computers to sleep?' }).waitFor();
    await page.locator('[data-confirm]').click();
    await page.locator(`[data-job-row="${sleepy.id}"][data-status="waking"]`).waitFor();
    // The failed wake goes to its second try at once.
    await page.locator(`[data-job-row="${failed.id}"][data-status="failed"]`).waitFor();
    const powers = (id) => lab.callsOf('errand').filter((c) => c.args.id === String(id) && c.args.asks[0]?.kind === 'power').length;
    assert.equal(powers(failed.id), 2);
    assert.equal(powers(sleepy.id), 1);
    await page.clock.runFor(59_000);
    assert.equal(powers(sleepy.id), 1);
    await page.clock.runFor(1_500);
    await page.locator(`[data-job-row="${sleepy.id}"][data-status="failed"]`).waitFor();
    assert.equal(powers(sleepy.id), 2);
    assert.deepEqual(await statuses(page), [
      [String(sleepy.id), "couldn't: host_offline"],
      [String(failed.id), "couldn't: host_offline"]
    ]);
    assert.deepEqual(lab.callsOf('recent_wake').map((c) => c.args.id).sort(), [sleepy.id, failed.id].sort());
  });

  test('six devices run at most four at a time; Stop leaves running ones to finish', async () => {
    const rows = [1, 2, 3, 4, 5, 6].map((n) => device(900000000 + n, 'linux'));
    const gates = [];
    let running = 0;
    let most = 0;
    const page = await openHome(rows, async (args) => {
      if (args.asks[0]?.kind !== 'power') return replies()(args);
      running += 1;
      most = Math.max(most, running);
      await new Promise((r) => gates.push(r));
      running -= 1;
      return [DONE];
    });
    await pick(page, rows);
    await page.locator('[data-bulk="power"]').click();
    await page.getByRole('menuitem', { name: 'Restart' }).click();
    await page.locator('[data-confirm]').click();
    await until(() => gates.length === 4, 'four errands');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(gates.length, 4);
    gates[0]();
    await until(() => gates.length === 5, 'the fifth errand');
    await page.locator('[data-stop]').click();
    for (const g of gates.slice(1)) g();
    await page.locator('[data-job-close]').waitFor();
    assert.equal(most, 4);
    assert.deepEqual(
      (await statuses(page)).map(([, s]) => s),
      ['done', 'done', 'done', 'done', 'done', 'stopped']
    );
  });
});
