// The team address book: the compact panel on the main window's home screen and the whole book
// in the teambook window, against a small scripted book server behind `team_call`.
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
beforeEach(async () => {
  lab = await browser.lab({ locale: 'en-US' });
});
afterEach(async () => {
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  assert.deepEqual(lab.csp, []);
  await lab.close();
});

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);
const NOW_S = NOW / 1000;
const EVIL = '<img src=x onerror="window.__pwned=1">';

const entry = (i, fields = {}) => ({
  id: i,
  peerId: String(100000000 + i),
  alias: `pc ${i}`,
  folder: null,
  os: 'windows',
  version: '1.0.0',
  lastSeen: null,
  ...fields
});
const folders = () => [
  { id: 1, name: 'Acme', parent: null },
  { id: 2, name: 'Paris', parent: 1 }
];
const entries = (n, fields = () => ({})) => Array.from({ length: n }, (_, i) => entry(i + 1, fields(i)));

/** Only the characters the program lets through to the team API. */
const pathOk = (path) => /^[A-Za-z0-9/_-]+$/.test(path);

/**
 * A book server behind `team_call`: answers every change with the whole book. `hook(args)` may
 * answer (or throw) first; returning undefined leaves the call to the server.
 */
function bookServer({ entries: rows = [], folders = [], canManage = true } = {}) {
  const s = { book: { entries: rows, folders, canManage, access: null }, hook: null, next: 10_000 };
  const find = (list, key) => list.find((x) => String(x.id) === key);
  s.handle = async (args, label) => {
    if (s.hook) {
      const r = await s.hook(args, label);
      if (r !== undefined) return r;
    }
    const { method, path, body } = args;
    if (!pathOk(path)) throw 'bad_path';
    const b = s.book;
    let m;
    if (method === 'GET' && path === '/v1/team/book') return b;
    if (method === 'POST' && path === '/v1/team/book/entries') {
      if (b.entries.some((e) => e.peerId === body.peerId)) throw 'exists';
      b.entries.push({ id: s.next++, peerId: body.peerId, alias: body.alias, folder: body.folder, os: null, version: null, lastSeen: null });
    } else if (method === 'POST' && path === '/v1/team/book/entries/move') {
      for (const e of b.entries) if (body.ids.includes(e.id)) e.folder = body.folder;
    } else if (method === 'POST' && path === '/v1/team/book/entries/delete') {
      b.entries = b.entries.filter((e) => !body.ids.includes(e.id));
    } else if (method === 'POST' && path === '/v1/team/book/folders') {
      b.folders.push({ id: s.next++, name: body.name, parent: body.parent });
    } else if ((m = /^\/v1\/team\/book\/folders\/(.+)$/.exec(path))) {
      const f = find(b.folders, m[1]);
      if (!f) throw 'invalid_folder';
      if (method === 'DELETE') {
        for (const c of b.folders) if (c.parent === f.id) c.parent = f.parent;
        for (const e of b.entries) if (e.folder === f.id) e.folder = f.parent;
        b.folders = b.folders.filter((x) => x !== f);
      } else f.name = body.name;
    } else if (method === 'POST' && (m = /^\/v1\/team\/book\/entries\/(.+)$/.exec(path))) {
      const e = find(b.entries, m[1]);
      if (!e) throw 'not_found';
      e.alias = body.name;
    } else throw 'bad_path';
    return b;
  };
  return s;
}

const teamCalls = (label = null) => lab.callsOf('team_call').filter((c) => label === null || c.label === label);
const changes = () => teamCalls().filter((c) => c.args.method !== 'GET');
const loads = (label) => teamCalls(label).filter((c) => c.args.method === 'GET').length;
const presenceCalls = (label = null) => lab.callsOf('presence').filter((c) => label === null || c.label === label);
const emitted = (event, label = null) =>
  lab.callsOf('plugin:event|emit').filter((c) => c.args.event === event && (label === null || c.label === label));

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** Page time stands still at NOW until a test moves it. */
async function stopClock() {
  await lab.context.clock.install({ time: NOW - 1000 });
  await lab.context.clock.pauseAt(NOW);
}

function backend(server, { online = () => false, rows = [] } = {}) {
  lab.on('team_call', server.handle);
  lab.on('presence', ({ ids }) => ids.map(online));
  lab.on('support_info', () => null);
  lab.on('account_info', () => ({ signedIn: true }));
  lab.on('get_settings', () => ({ unattended: false }));
  lab.on('tray_labels', () => null);
  lab.on('update_state', () => ({ version: null, action: null, installing: false }));
  lab.on('host_info', () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }));
  lab.on('recent_list', () => rows);
  lab.on('viewer_cooldown', () => 0);
  lab.on('dev_autoconnect', () => null);
  for (const cmd of ['plugin:window|set_decorations', 'plugin:window|set_background_color']) lab.on(cmd, () => null);
  lab.on('plugin:window|is_maximized', () => false);
}

/** The main window's home screen with the compact panel. */
async function home(server, options = {}) {
  backend(server, options);
  if (options.panels) await lab.context.addInitScript((p) => localStorage.setItem('tl.homePanels', p), JSON.stringify(options.panels));
  const page = await lab.open('main', '/');
  await page.locator('[data-home]').waitFor();
  await until(() => loads('main') > 0, 'the book load');
  return page;
}

/** The teambook window, once its book has loaded. */
async function book(server, options = {}) {
  backend(server, options);
  const page = await lab.open('teambook', '/teambook');
  await page.locator('[data-teambook="page"]').waitFor();
  await until(() => loads('teambook') > 0, 'the book load');
  await page.locator(server.book.entries.length || server.book.folders.length ? '[data-sidebar]' : '[data-first]').waitFor();
  return page;
}

const rowOf = (page, id) => page.locator(`[data-entry="${id}"]`);
const folderRow = (page, key) => page.locator(`[data-sidebar] [data-folder="${key}"]`);
const dialog = (page) => page.getByRole('dialog');
const dots = (page, kind) => page.locator(`[data-dot${kind ? `="${kind}"` : ''}]`).count();

describe('presence', () => {
  async function steps(page, label, seconds) {
    const seen = [];
    for (let t = 30; t <= seconds; t += 30) {
      await page.clock.runFor(30_000);
      await new Promise((r) => setTimeout(r, 50));
      seen.push(presenceCalls(label).length);
    }
    return seen;
  }

  test('spacing by size: 1000 entries at most every 100 s, 10 entries every 30 s', async () => {
    await stopClock();
    const big = await book(bookServer({ entries: entries(1000) }));
    await until(() => presenceCalls('teambook').length === 1, 'the first check');
    assert.equal(presenceCalls()[0].args.ids.length, 1000);
    // Ticks every 30 s; a check once 99 s have passed.
    assert.deepEqual(await steps(big, 'teambook', 300), [1, 1, 1, 2, 2, 2, 2, 3, 3, 3]);
    await big.close();
    lab.windows.clear();
    lab.calls.length = 0;

    const small = await book(bookServer({ entries: entries(10) }));
    await until(() => presenceCalls('teambook').length === 1, 'the first check');
    assert.deepEqual(await steps(small, 'teambook', 90), [2, 3, 4]);
  });

  test('rate limited: dots kept and no check for 5 minutes; another failure clears the dots', async () => {
    await stopClock();
    let fail = null;
    const server = bookServer({ entries: entries(10) });
    const page = await book(server, { online: (id) => id.endsWith('1') });
    lab.on('presence', ({ ids }) => {
      if (fail) throw fail;
      return ids.map((id) => id.endsWith('1'));
    });
    await page.locator('[data-dot="online"]').first().waitFor();
    assert.deepEqual([await dots(page, 'online'), await dots(page, 'offline')], [1, 9]);
    fail = 'rate_limited';
    await page.clock.runFor(30_000);
    await until(() => presenceCalls().length === 2, 'the limited check');
    await page.clock.runFor(270_000);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(presenceCalls().length, 2);
    assert.equal(await dots(page), 10);
    fail = 'server timeout';
    await page.clock.runFor(30_000);
    await until(() => presenceCalls().length === 3, 'the check after the pause');
    await until(async () => (await dots(page)) === 0, 'the dots gone');
  });

  test("another window's check counts as this one's; busy skips; adding an entry forces one", async () => {
    await stopClock();
    const page = await book(bookServer({ entries: entries(10) }));
    await until(() => presenceCalls().length === 1, 'the first check');
    // The sent map is this window's own check.
    assert.deepEqual(emitted('teambook-presence', 'teambook').at(-1).args.payload.from, 'teambook');
    await page.clock.runFor(20_000);
    await lab.emit('teambook-presence', { from: 'main', online: { 100000003: true } });
    await page.locator(`[data-entry="3"] [data-dot="online"]`).waitFor();
    await page.clock.runFor(10_000);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(presenceCalls().length, 1);

    await lab.emit('teambook-busy', true);
    await page.clock.runFor(60_000);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(presenceCalls().length, 1);
    assert.equal(await rowOf(page, 1).locator('[data-connect]').isDisabled(), true);
    await page.locator('[data-add-computer]').click();
    assert.equal(await dialog(page).count(), 0);

    await lab.emit('teambook-busy', false);
    await page.clock.runFor(30_000);
    await until(() => presenceCalls().length === 2, 'a check once not busy');
    await page.clock.runFor(5_000);
    await page.locator('[data-add-computer]').click();
    await dialog(page).locator('[data-field="id"]').fill('555 444 333');
    await dialog(page).locator('[data-confirm]').click();
    await until(() => presenceCalls().length === 3, 'the forced check');
    assert.ok(presenceCalls().at(-1).args.ids.includes('555444333'));
  });

  test('a hidden panel checks nothing, yet reports the book to the menu and the tray', async () => {
    await stopClock();
    const page = await home(bookServer({ entries: entries(2) }), { panels: { book: false } });
    await until(() => lab.callsOf('tray_labels').some((c) => c.args.labels.book !== null), 'the tray labels');
    assert.deepEqual(lab.callsOf('tray_labels').at(-1).args.labels, {
      show: 'Open Tessaline',
      quit: 'Quit',
      settings: 'Settings',
      history: 'Sessions',
      reports: null,
      book: 'Team address book',
      invite: 'Support invite'
    });
    await page.clock.runFor(90_000);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(presenceCalls().length, 0);
    assert.equal(await page.locator('[data-teambook]').count(), 0);
    await page.locator('[data-settings-button]').click();
    const list = await page.locator('[data-settings-menu] [data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry));
    assert.deepEqual(list, ['book', 'history', 'recordings', 'invite', 'settings', 'quit']);
  });
});

describe('compact panel', () => {
  test('75 entries: 30 rows, 30 more each time the end shows, 30 again on a new search', async () => {
    const page = await home(bookServer({ entries: entries(75) }));
    const panel = page.locator('[data-teambook="compact"]');
    const count = () => panel.locator('[data-entry]').count();
    await until(async () => (await count()) === 30, '30 rows');
    await panel.locator('[data-sentinel]').scrollIntoViewIfNeeded();
    await until(async () => (await count()) === 60, '60 rows');
    await panel.locator('[data-sentinel]').scrollIntoViewIfNeeded();
    await until(async () => (await count()) === 75, '75 rows');
    assert.equal(await panel.locator('[data-sentinel]').count(), 0);
    await panel.locator('[data-search]').fill('pc');
    await until(async () => (await count()) === 30, '30 rows again');
    await panel.locator('[data-search]').fill('nothing like it');
    await panel.getByText('No computer matches the filter.').waitFor();
    // With one company there is no folder select.
    assert.equal(await panel.locator('[data-folder-filter]').count(), 0);
  });

  test("while the main window connects, the panel's Connect is disabled", async () => {
    lab.scriptSession([]);
    const page = await home(bookServer({ entries: entries(2) }));
    const connect = page.locator('[data-teambook="compact"] [data-entry="1"] [data-connect]');
    assert.equal(await connect.isDisabled(), false);
    const box = page.locator('[data-connect-box]');
    await box.getByLabel('Remote ID', { exact: true }).fill('987654321');
    await box.getByRole('button', { name: 'Connect', exact: true }).click();
    await until(() => lab.callsOf('viewer_connect').length === 1, 'the connect');
    await until(() => connect.isDisabled(), 'Connect disabled');
    await until(() => emitted('teambook-busy', 'main').at(-1)?.args.payload === true, 'busy told');
    await page.locator('[data-teambook="compact"] [data-entry="1"] [data-name]').dblclick();
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.getByRole('heading', { name: 'Connect to pc 1?' }).count(), 0);
  });

  test('two companies: the folder select; a double-click asks to connect', async () => {
    const folders = [
      { id: 1, name: 'Acme', parent: null },
      { id: 2, name: 'Paris', parent: 1 },
      { id: 3, name: 'Beta', parent: null }
    ];
    const page = await home(bookServer({ entries: entries(3, (i) => ({ folder: [2, 3, null][i] })), folders }));
    const panel = page.locator('[data-teambook="compact"]');
    const select = panel.locator('[data-folder-filter]');
    await select.waitFor();
    assert.deepEqual(await select.locator('option').allInnerTexts(), ['All companies and folders', 'Acme', '  └ Paris', 'Beta', 'No folder']);
    await select.selectOption('1');
    await until(async () => (await panel.locator('[data-entry]').count()) === 1, 'Acme only');
    assert.equal(await panel.locator('[data-entry="1"] [data-path]').innerText(), 'Acme / Paris');
    await panel.locator('[data-entry="1"] [data-name]').dblclick();
    await dialog(page).getByRole('heading', { name: 'Connect to pc 1?' }).waitFor();
  });
});

describe('teambook window', () => {
  test('derived: a chain of ten folders, paths, counts with descendants', async () => {
    const chain = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, name: `F${i}`, parent: i === 0 ? null : i }));
    const page = await book(bookServer({ entries: [entry(1, { folder: 10 }), entry(2, { folder: 2 }), entry(3)], folders: chain }));
    const rows = page.locator('[data-sidebar] [role="treeitem"]');
    assert.equal(await rows.count(), 9);
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.style.paddingLeft)), [0, 1, 2, 3, 4, 5, 6, 7, 8].map((d) => `${0.5 + d * 0.9}rem`));
    assert.equal(await rowOf(page, 1).locator('[data-path]').innerText(), 'F2 / F3 / F4 / F5 / F6 / F7 / F8 / F9');
    assert.equal(await rowOf(page, 3).locator('[data-path]').innerText(), '—');
    const counts = await rows.locator('[data-count]').allTextContents();
    assert.deepEqual(counts, ['2', '2', '1', '1', '1', '1', '1', '1', '1']);
    // The deepest row offers no subfolder.
    await rows.nth(8).hover();
    assert.equal(await rows.nth(8).getByRole('button', { name: 'Add folder' }).count(), 0);
    await rows.nth(7).hover();
    assert.equal(await rows.nth(7).getByRole('button', { name: 'Add folder' }).count(), 1);
  });

  test('search: name, ID digits, folder path, case, plain text', async () => {
    const page = await book(
      bookServer({
        entries: [
          entry(1, { peerId: '912300000', alias: 'Front desk', folder: 2 }),
          entry(2, { peerId: '555555555', alias: 'Äcme server' }),
          entry(3, { peerId: '444444444', alias: 'Lab 12' })
        ],
        folders: folders()
      })
    );
    const shown = () => page.locator('[data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry));
    for (const [text, want] of [
      ['123', ['1']],
      ['12', ['3']],
      ['acme / paris', ['1']],
      ['ÄCME', ['2']],
      ['(.*', []],
      ['', ['1', '2', '3']]
    ]) {
      await page.locator('[data-search]').fill(text);
      await until(async () => JSON.stringify(await shown()) === JSON.stringify(want), `${text} → ${want}`);
    }
    await page.locator('[data-search]').fill('(.*');
    await page.locator('[data-no-match]', { hasText: 'No computer matches the filter.' }).waitFor();
  });

  test('move, remove and folder dialogs; failures show their texts', async () => {
    const server = bookServer({ entries: entries(4), folders: folders(), canManage: true });
    const page = await book(server);
    for (const id of [1, 2]) await rowOf(page, id).locator('[data-pick]').check();
    await page.locator('[data-move]').click();
    const d = dialog(page);
    await d.getByText('2 computers selected').waitFor();
    await d.getByRole('combobox').click();
    await page.locator('[role="listbox"]').getByRole('option', { name: 'Paris' }).click();
    await d.locator('[data-confirm]').click();
    await d.waitFor({ state: 'detached' });
    assert.deepEqual(changes().at(-1).args.body, { ids: [1, 2], folder: 2 });
    assert.equal(await page.locator('[data-selection-bar]').count(), 0);

    await rowOf(page, 3).getByRole('button', { name: 'Remove from list' }).click();
    await d.getByRole('heading', { name: 'Remove pc 3 from the list?' }).waitFor();
    await d.locator('[data-confirm]').click();
    await rowOf(page, 3).waitFor({ state: 'detached' });
    assert.deepEqual(changes().at(-1).args, { method: 'POST', path: '/v1/team/book/entries/delete', body: { ids: [3] } });

    for (const id of [1, 4]) await rowOf(page, id).locator('[data-pick]').check();
    await page.locator('[data-remove-selection]').click();
    await d.getByRole('heading', { name: 'Remove 2 computers from the list?' }).waitFor();
    server.hook = () => Promise.reject('Error: not_admin');
    await d.locator('[data-confirm]').click();
    await d.locator('[data-dialog-error]', { hasText: 'Only the owner and admins can do this.' }).waitFor();
    server.hook = () => Promise.reject('teapot');
    await d.locator('[data-confirm]').click();
    await d.locator('[data-dialog-error]', { hasText: 'That did not work, try again.' }).waitFor();
    server.hook = null;
    await d.locator('[data-confirm]').click();
    await d.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-entry]').count(), 1);

    await folderRow(page, '1').hover();
    await folderRow(page, '1').getByRole('button', { name: 'Add folder' }).click();
    await d.getByRole('heading', { name: 'Add folder' }).waitFor();
    await d.locator('[data-field="name"]').fill('  Lyon ');
    await page.keyboard.press('Enter');
    await folderRow(page, '10000').waitFor();
    assert.deepEqual(changes().at(-1).args.body, { parent: 1, name: 'Lyon' });
    await folderRow(page, '10000').dblclick();
    await d.getByRole('heading', { name: 'Rename' }).waitFor();
    assert.equal(await d.locator('[data-field="name"]').inputValue(), 'Lyon');
    await d.locator('[data-field="name"]').fill('Lille');
    await d.locator('[data-confirm]').click();
    await folderRow(page, '10000').getByText('Lille').waitFor();
    assert.deepEqual(changes().at(-1).args, { method: 'POST', path: '/v1/team/book/folders/10000', body: { name: 'Lille' } });
  });

  test('a member who cannot manage: no editing, a link to the own reports', async () => {
    const page = await book(bookServer({ entries: entries(2), folders: folders(), canManage: false }));
    assert.equal(await page.locator('[data-title]').innerText(), 'Team address book (2)');
    await page.locator('[data-my-reports]').click();
    await until(() => lab.callsOf('plugin:webview|create_webview_window').some((c) => c.args.options.label === 'history'), 'the history window');
    for (const sel of ['[data-add-company]', '[data-folder-actions]', '[data-entry="1"] button[title="Remove from list"]']) {
      assert.equal(await page.locator(sel).count(), 0, sel);
    }
    assert.equal(await rowOf(page, 1).getAttribute('draggable'), 'false');
  });

  test('an empty book: the add form checks the ID and adds it formatted, without folder', async () => {
    const server = bookServer();
    const page = await book(server);
    const field = page.locator('[data-first-id]');
    await field.fill('12345');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('[data-error]', { hasText: 'Enter a valid Tessaline ID.' }).waitFor();
    assert.equal(changes().length, 0);
    await field.fill('123 456 789');
    assert.equal(await field.inputValue(), '123-456-789');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('[data-entry]').first().waitFor();
    assert.deepEqual(changes()[0].args, { method: 'POST', path: '/v1/team/book/entries', body: { peerId: '123456789', alias: '123-456-789', folder: null } });
    // The change is told to the other windows with this window's label, and its own reload is skipped.
    await until(() => emitted('teambook-changed').length === 1, 'teambook-changed');
    assert.equal(emitted('teambook-changed')[0].args.payload, 'teambook');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(loads('teambook'), 1);
  });

  test('selection, select-all of the filtered rows, the filter menu and its count', async () => {
    const rows = entries(6, (i) => ({ os: i < 3 ? 'linux' : 'windows', version: i % 2 ? '1.10.0' : '1.2.0' }));
    const page = await book(bookServer({ entries: rows }), { online: (id) => id.endsWith('1') || id.endsWith('2') });
    await rowOf(page, 1).locator('[data-pick]').check();
    assert.equal(await page.locator('[data-picked]').innerText(), '1 computer selected');
    await rowOf(page, 2).locator('[data-pick]').check();
    await rowOf(page, 3).locator('[data-pick]').check();
    assert.equal(await page.locator('[data-picked]').innerText(), '3 computers selected');
    await page.locator('[data-selection-bar]').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('[data-selection-bar]').count(), 0);

    const button = page.locator('[data-filter-button]');
    await button.click();
    const menu = page.locator('[data-filter-menu]');
    assert.deepEqual(await menu.locator('[data-chips="version"] button').allInnerTexts(), ['1.2.0', '1.10.0']);
    await menu.getByRole('button', { name: 'Online', exact: true }).click();
    await menu.locator('[data-chips="os"]').getByRole('button', { name: 'linux' }).click();
    assert.equal((await button.innerText()).trim(), 'Filter · 2');
    await until(async () => (await page.locator('[data-entry]').count()) === 2, 'two online linux rows');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await page.locator('[data-pick-all]').check();
    assert.equal(await page.locator('[data-picked]').innerText(), '2 computers selected');
    assert.deepEqual(await page.locator('[data-pick]').evaluateAll((els) => els.map((e) => e.checked)), [true, true]);
    // The active chip again sets its filter back; a click outside closes the menu.
    await button.click();
    await menu.getByRole('button', { name: 'Online', exact: true }).click();
    assert.equal((await button.innerText()).trim(), 'Filter · 1');
    await page.locator('[data-title]').click();
    await menu.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-pick-all]').isChecked(), false);
  });

  test('drag and drop: an unselected row alone; "All" takes nothing; "No folder" clears the folder', async () => {
    const server = bookServer({ entries: entries(5, (i) => ({ folder: i < 4 ? 2 : null })), folders: folders() });
    const page = await book(server);
    for (const id of [1, 2, 3]) await rowOf(page, id).locator('[data-pick]').check();
    await rowOf(page, 4).locator('[data-name]').dragTo(folderRow(page, '1'));
    await until(() => changes().length === 1, 'the move');
    assert.deepEqual(changes()[0].args, { method: 'POST', path: '/v1/team/book/entries/move', body: { ids: [4], folder: 1 } });
    // The move went through: the selection is cleared.
    await page.locator('[data-selection-bar]').waitFor({ state: 'detached' });

    await rowOf(page, 5).locator('[data-name]').dragTo(folderRow(page, 'all'));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(changes().length, 1);

    for (const id of [1, 2]) await rowOf(page, id).locator('[data-pick]').check();
    await rowOf(page, 2).locator('[data-name]').dragTo(folderRow(page, 'none'));
    await until(() => changes().length === 2, 'the second move');
    assert.deepEqual(changes()[1].args.body, { ids: [1, 2], folder: null });
    await until(async () => (await folderRow(page, 'none').locator('[data-count]').innerText()) === '3', 'three without folder');
  });

  test('deleting the filtered folder sets the filter to "all"; "No folder" shows without folders', async () => {
    const server = bookServer({ entries: entries(3, (i) => ({ folder: i === 0 ? 2 : null })), folders: folders() });
    const page = await book(server);
    await folderRow(page, '2').click();
    assert.equal(await page.locator('[data-toolbar] [data-folder-filter]').inputValue(), '2');
    await until(async () => (await page.locator('[data-entry]').count()) === 1, 'the folder filtered');
    await folderRow(page, '2').getByRole('button', { name: 'Delete folder' }).click();
    await dialog(page).getByRole('heading', { name: 'Delete Paris?' }).waitFor();
    await dialog(page).locator('[data-confirm]').click();
    await dialog(page).waitFor({ state: 'detached' });
    assert.equal(changes()[0].args.method, 'DELETE');
    assert.equal(changes()[0].args.path, '/v1/team/book/folders/2');
    assert.equal(await page.locator('[data-toolbar] [data-folder-filter]').inputValue(), 'all');
    assert.equal(await page.locator('[data-entry]').count(), 3);
    await page.close();
    lab.windows.clear();

    // Every entry names a folder the book no longer has: "No folder" still shows.
    const bare = await book(bookServer({ entries: entries(2, () => ({ folder: 9 })) }));
    await folderRow(bare, 'none').waitFor();
    assert.equal(await folderRow(bare, 'none').locator('[data-count]').innerText(), '0');
  });

  test('relative last sessions', async () => {
    await stopClock();
    const page = await book(bookServer({ entries: [entry(1, { lastSeen: NOW_S - 7200 }), entry(2, { lastSeen: NOW_S - 3 * 86400 }), entry(3)] }));
    assert.deepEqual(await page.locator('[data-last]').allInnerTexts(), ['2 hours ago', '3 days ago', '—']);
  });
});

describe('dialogs', () => {
  test('add is refused while another dialog is open; a failed save keeps the dialog; Cancel waits for the save', async () => {
    const server = bookServer({ entries: entries(2) });
    const page = await book(server);
    await page.locator('[data-add-company]').click();
    await dialog(page).getByRole('heading', { name: 'Add company' }).waitFor();
    await page.locator('[data-add-computer]').dispatchEvent('click');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await dialog(page).getByRole('heading', { name: 'Add company' }).count(), 1);
    assert.equal(await dialog(page).count(), 1);
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    await dialog(page).waitFor({ state: 'detached' });

    let release;
    server.hook = (args) => (args.method === 'POST' ? new Promise((_, reject) => (release = () => reject('exists'))) : undefined);
    await page.locator('[data-add-computer]').click();
    await dialog(page).locator('[data-field="id"]').fill('100000001');
    await dialog(page).locator('[data-confirm]').click();
    await until(() => release, 'the save');
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await dialog(page).count(), 1);
    release();
    await dialog(page).locator('[data-dialog-error]', { hasText: 'This ID is already in the book.' }).waitFor();
    assert.equal(await page.locator('[data-error]').count(), 0);
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    await dialog(page).waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-error]').count(), 0);
  });

  test('add from the recent devices: a 100-character name pre-fills 64, the folder list indents', async () => {
    const long = 'n'.repeat(100);
    const recent = [{ id: 600000001, alias: long, hostName: 'pc', os: 'windows', lastConnected: 0, savedPassword: false, wakeable: false }];
    const page = await home(bookServer({ entries: entries(1), folders: folders() }), { rows: recent });
    await page.locator('[data-device="600000001"]').getByRole('button', { name: 'Add to team address book' }).click();
    const d = dialog(page);
    await d.getByRole('heading', { name: 'Add computer' }).waitFor();
    assert.equal(await d.locator('[data-field="id"]').inputValue(), '600-000-001');
    assert.equal(await d.locator('[data-field="name"]').inputValue(), 'n'.repeat(64));
    await d.getByRole('combobox').click();
    assert.deepEqual(await page.getByRole('option').locator('span.block').allTextContents(), ['No folder', 'Acme', '  └ Paris']);
    await page.getByRole('option', { name: 'Paris' }).click();
    await d.locator('[data-confirm]').click();
    await d.waitFor({ state: 'detached' });
    assert.deepEqual(changes()[0].args.body, { peerId: '600000001', alias: 'n'.repeat(64), folder: 2 });
  });
});

describe('events between windows', () => {
  test('the other window reloads on a change; the teambook window asks busy once and connects through the main window', async () => {
    const server = bookServer({ entries: entries(2) });
    const main = await home(server);
    await main.locator('[data-teambook="compact"] [data-entry="1"]').waitFor();
    await main.locator('[data-open-book]').click();
    await until(() => lab.windows.has('teambook'), 'the teambook window');
    const made = lab.callsOf('plugin:webview|create_webview_window').at(-1).args.options;
    assert.deepEqual([made.url, made.title, made.width, made.height, made.minWidth, made.minHeight], ['/teambook', 'Team address book', 960, 680, 640, 420]);
    const page = lab.windows.get('teambook');
    await rowOf(page, 1).waitFor();
    await until(() => emitted('teambook-busy-ask', 'teambook').length === 1, 'the busy ask');

    const before = loads('main');
    await rowOf(page, 2).locator('[data-name]').dblclick();
    await main.getByRole('dialog').getByRole('heading', { name: 'Connect to pc 2?' }).waitFor();
    await main.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

    await rowOf(page, 1).locator('[data-pick]').check();
    await page.locator('[data-selection-bar]').getByRole('button', { name: 'Rename' }).click();
    await dialog(page).locator('[data-field="name"]').fill('Front desk');
    await dialog(page).locator('[data-confirm]').click();
    await main.locator('[data-teambook="compact"] [data-entry="1"]', { hasText: 'Front desk' }).waitFor();
    assert.equal(loads('main'), before + 1);
    assert.equal(loads('teambook'), 1);
    assert.equal(emitted('teambook-busy-ask', 'teambook').length, 1);
  });

  for (const code of ['no_org', 'signed_out']) {
    test(`"${code}" closes the teambook window`, async () => {
      const server = bookServer({ entries: entries(2) });
      const page = await book(server);
      server.hook = () => Promise.reject(`Error: ${code}`);
      await page.getByRole('button', { name: 'Refresh' }).click();
      await until(() => lab.callsOf('plugin:window|destroy').length === 1, 'the window destroyed');
      const hide = lab.calls.findIndex((c) => c.cmd === 'plugin:window|hide' && c.label === 'teambook');
      assert.ok(hide >= 0 && hide < lab.calls.findIndex((c) => c.cmd === 'plugin:window|destroy'));
    });
  }
});

describe('bad input', () => {
  test('names are characters; an entry id with "/" is sent encoded and refused', async () => {
    const server = bookServer({
      entries: [entry('7/x', { alias: EVIL, folder: 1 })],
      folders: [{ id: 1, name: EVIL, parent: null }]
    });
    const page = await book(server);
    await rowOf(page, '7/x').waitFor();
    assert.equal(await rowOf(page, '7/x').locator('[data-name]').innerText(), EVIL);
    assert.equal(await rowOf(page, '7/x').locator('[data-path]').innerText(), EVIL);
    assert.equal(await folderRow(page, '1').locator('[data-folder-name]').innerText(), EVIL);
    assert.equal(await page.locator('img').count(), 0);
    await rowOf(page, '7/x').locator('[data-pick]').check();
    await page.locator('[data-selection-bar]').getByRole('button', { name: 'Rename' }).click();
    await dialog(page).locator('[data-field="name"]').fill('Fine');
    await dialog(page).locator('[data-confirm]').click();
    await dialog(page).locator('[data-dialog-error]').waitFor();
    assert.equal(changes()[0].args.path, '/v1/team/book/entries/7%2Fx');
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });
});
