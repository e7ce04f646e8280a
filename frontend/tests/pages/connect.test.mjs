// The connect box, the recent devices with their connection dialog, and the favourites bar, on
// the built main page with a scripted backend.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launch, served, sourceModule } from './harness.mjs';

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

const row = (id, fields = {}) => ({
  id,
  alias: null,
  hostName: `pc-${id}`,
  os: 'windows',
  lastConnected: NOW_S - 7200,
  savedPassword: false,
  wakeable: false,
  ...fields
});

/** The main page's home screen, with `rows` as the recent devices. */
async function home({ rows = [], cooldown = () => 0, panels = null, favorites = null, autoconnect = null } = {}) {
  lab.on('support_info', () => null);
  lab.on('viewer_cooldown', () => cooldown());
  lab.on('dev_autoconnect', () => autoconnect);
  lab.on('recent_list', () => rows);
  if (panels || favorites) {
    await lab.context.addInitScript(
      ([p, f]) => {
        if (p) localStorage.setItem('tl.homePanels', p);
        if (f) localStorage.setItem('tessaline.favorites', f);
      },
      [panels && JSON.stringify(panels), favorites && JSON.stringify(favorites)]
    );
  }
  const page = await lab.open('main', '/');
  // An autoconnected session can take the home screen's place before the box is ever seen: those
  // tests wait for the connect call instead.
  if (!autoconnect) await page.getByLabel('Remote ID', { exact: true }).waitFor();
  return page;
}

const box = (page) => page.locator('[data-connect-box]');
const idField = (page) => box(page).getByLabel('Remote ID', { exact: true });
const connectButton = (page) => box(page).getByRole('button', { name: 'Connect', exact: true });
const errorLine = (page) => box(page).locator('[data-connect-error]');
const cooldownLine = (page) => box(page).locator('[data-connect-cooldown]');
const card = (page, id) => page.locator(`[data-device="${id}"]`);
const dialog = (page) => page.getByRole('dialog');

/** Waits until `cmd` was called `n` times. */
async function called(cmd, n = 1) {
  for (let i = 0; i < 400 && lab.callsOf(cmd).length < n; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(lab.callsOf(cmd).length, n, `${cmd} calls`);
  return lab.callsOf(cmd);
}

const indexOf = (cmd) => lab.calls.findIndex((c) => c.cmd === cmd);

/** Page time stands still at NOW + 1 s until a test moves it. */
async function stopClock() {
  await lab.context.clock.install({ time: NOW });
  await lab.context.clock.pauseAt(NOW + 1000);
}

describe('connect box', () => {
  test('the ID field keeps the first nine digits in groups; Connect wants nine and no cooldown', async () => {
    let cooldown = 5;
    await stopClock();
    const page = await home({ cooldown: () => cooldown });
    const field = idField(page);
    assert.equal(await field.getAttribute('maxlength'), '11');
    for (const [typed, shown] of [
      ['1 2 3 4 5 6 7 8 9 0', '123-456-789'],
      ['12a3b', '123'],
      ['12345678', '123-456-78']
    ]) {
      await field.fill(typed);
      assert.equal(await field.inputValue(), shown, typed);
    }
    // Pasted into a field that is already full-length, the text still gives the first nine digits.
    await field.fill('');
    await field.evaluate((el) => {
      const data = new DataTransfer();
      data.setData('text/plain', '987 654 321 000');
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await field.inputValue(), '987-654-321');
    await field.fill('');
    await field.pressSequentially('1234567a8');
    assert.equal(await field.inputValue(), '123-456-78');
    assert.equal(await connectButton(page).isDisabled(), true, 'eight digits');

    await field.pressSequentially('9');
    assert.equal(await field.inputValue(), '123-456-789');
    cooldown = 0;
    for (let left = 5; left > 0; left--) {
      assert.equal(await cooldownLine(page).textContent(), `Too many failed attempts. Try again in ${left} s.`);
      assert.equal(await connectButton(page).isDisabled(), true, `cooldown ${left}`);
      await page.clock.runFor(1000);
    }
    await cooldownLine(page).waitFor({ state: 'detached' });
    assert.equal(await connectButton(page).isDisabled(), false);
  });

  test('each failure code shows its text, others read as unknown; a cooldown shows only its countdown', async () => {
    let cooldown = 0;
    let failWith = null;
    lab.on('viewer_connect', () => Promise.reject(failWith));
    const page = await home({ cooldown: () => cooldown });
    await idField(page).fill('123456789');
    for (const [code, text] of [...Object.entries(ERROR_TEXTS), ['bogus', UNKNOWN], ['constructor', UNKNOWN], ['__proto__', UNKNOWN]]) {
      failWith = code;
      const asked = lab.callsOf('viewer_cooldown').length;
      await connectButton(page).click();
      await called('viewer_cooldown', asked + 1);
      await errorLine(page).filter({ hasText: text }).waitFor();
      assert.equal(await errorLine(page).textContent(), text, code);
    }
    // The fields keep what was typed.
    assert.equal(await idField(page).inputValue(), '123-456-789');

    failWith = 'cooldown';
    cooldown = 30;
    await connectButton(page).click();
    await cooldownLine(page).waitFor();
    assert.match(await cooldownLine(page).textContent(), /Try again in (30|29) s\./);
    assert.equal(await errorLine(page).count(), 0);
    assert.equal(await connectButton(page).isDisabled(), true);
  });

  test('after wrong passwords the host\'s own wait shows, not a second clock; other refusals count down', async () => {
    let failWith = null;
    lab.on('viewer_connect', () => Promise.reject(failWith));
    await stopClock();
    const page = await home({ cooldown: () => (failWith ? 15 : 0) });
    await idField(page).fill('123456789');
    const LOCKED = 'Too many wrong passwords. Try again in a minute.';
    for (const [code, error, counting] of [
      ['wrong_password', LOCKED, false],
      ['saved_password_wrong', LOCKED, false],
      ['locked_out', LOCKED, false],
      ['rejected', ERROR_TEXTS.rejected, true]
    ]) {
      failWith = code;
      const asked = lab.callsOf('viewer_cooldown').length;
      await connectButton(page).click();
      await called('viewer_cooldown', asked + 1);
      await errorLine(page).filter({ hasText: error }).waitFor();
      assert.equal(await errorLine(page).textContent(), error, code);
      assert.equal(await cooldownLine(page).count(), counting ? 1 : 0, code);
      assert.equal(await connectButton(page).isDisabled(), true, code);
      // the box's own wait runs out before the next row
      await page.clock.runFor(15_000);
      await page.waitForFunction(() => !document.querySelector('[data-connect-box] button[disabled]'));
    }
  });

  test('a failure to reach the server clears once the host is online again; other errors stay', async () => {
    let failWith = null;
    lab.on('viewer_connect', () => Promise.reject(failWith));
    const page = await home();
    await idField(page).fill('123456789');
    for (const [code, text, clears] of [
      ['server_unreachable', ERROR_TEXTS.server_unreachable, true],
      ['wrong_password', ERROR_TEXTS.wrong_password, false]
    ]) {
      failWith = code;
      await connectButton(page).click();
      await errorLine(page).filter({ hasText: text }).waitFor();
      await lab.emit('host-status', { kind: 'offline', error: 'server_unreachable' });
      assert.equal(await errorLine(page).count(), 1, code);
      await lab.emit('host-status', { kind: 'online', id: '111 222 333' });
      if (clears) await errorLine(page).waitFor({ state: 'detached' });
      else assert.equal(await errorLine(page).textContent(), text, code);
    }
  });

  test('autoconnect connects once; back from the session the box tells why it ended and asks no more', async () => {
    lab.scriptSession([{ answer: false }]);
    const page = await home({ autoconnect: ['123456789', null] });
    const [call] = await called('viewer_connect');
    assert.equal(call.args.id, '123456789');
    assert.equal(call.args.password, null);
    await box(page).waitFor({ state: 'detached' });
    await lab.sessionEvent({ kind: 'closed', reason: 'host_disconnected' });
    await lab.emit('viewer-ended');
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), 'The remote device ended the session');
    assert.equal(lab.callsOf('dev_autoconnect').length, 1);
    assert.equal(lab.callsOf('viewer_connect').length, 1);
  });

  test('while the link commands are not served a link event asks for none', { skip: served('take_deep_link') && served('take_program_link') }, async () => {
    lab.on('take_deep_link', () => '123456789');
    lab.on('take_program_link', () => ['999888777', 'Word']);
    lab.scriptSession([]);
    const page = await home({ rows: [row(222333444)] });
    await lab.emit('deep-link');
    // A call after the event: one the event had made would have come first.
    await idField(page).fill('111222333');
    await connectButton(page).click();
    await called('viewer_connect');
    assert.equal(await idField(page).inputValue(), '111-222-333');
    assert.equal(await dialog(page).count(), 0);
    for (const cmd of ['take_deep_link', 'take_program_link'])
      if (!served(cmd)) assert.equal(lab.callsOf(cmd).length, 0, cmd);
  });

  test('deep links fill the ID without connecting, and leave a running attempt alone, as does connectTo', { skip: !served('take_deep_link') && 'take_deep_link is not served yet' }, async () => {
    let link = '123456789';
    lab.on('take_deep_link', () => {
      const l = link;
      link = null;
      return l;
    });
    lab.scriptSession([]);
    const page = await home({ rows: [row(222333444)] });
    await page.waitForFunction(() => document.querySelector('[data-connect-box] input')?.value === '123-456-789');
    assert.equal(lab.callsOf('viewer_connect').length, 0);

    await idField(page).fill('111222333');
    await connectButton(page).click();
    await called('viewer_connect');
    await box(page).getByRole('button', { name: 'Connecting...' }).waitFor();

    link = '555666777';
    await lab.emit('deep-link');
    await called('take_deep_link', 2);
    // Another panel's attempt: the address book asks through the connection dialog.
    await lab.emit('teambook-connect', { id: '222333444', name: 'Desk' });
    await dialog(page).getByLabel('Password (optional)').fill('secret');
    await dialog(page).getByRole('button', { name: 'Connect', exact: true }).click();
    await dialog(page).waitFor({ state: 'detached' });
    assert.equal(await idField(page).inputValue(), '111-222-333');
    assert.equal(await box(page).getByLabel('Password (optional)', { exact: true }).inputValue(), '');
    assert.equal(lab.callsOf('viewer_connect').length, 1);
  });

  test('notes while approval is awaited: five at most, 300 characters each; Cancel gives up quietly', async () => {
    await stopClock();
    lab.scriptSession([{ event: { kind: 'awaitingApproval' } }]);
    lab.on('viewer_chat', () => null);
    const page = await home();
    await idField(page).fill('123456789');
    await connectButton(page).click();
    const note = box(page).getByRole('textbox', { name: 'Write a note to them…' });
    await note.waitFor();
    await box(page).getByRole('button', { name: 'Waiting for the other side to accept...' }).waitFor();

    await note.fill('x'.repeat(301));
    assert.equal((await note.inputValue()).length, 300);
    await note.press('Enter');
    for (let i = 2; i <= 5; i++) {
      await page.clock.fastForward(1300);
      await note.fill(`note ${i}`);
      await note.press('Enter');
      await called('viewer_chat', i);
    }
    const texts = lab.callsOf('viewer_chat').map((c) => c.args.text);
    assert.equal(texts[0], 'x'.repeat(300));
    assert.deepEqual(texts.slice(1), ['note 2', 'note 3', 'note 4', 'note 5']);
    const full = box(page).getByRole('textbox', { name: 'You can send up to 5 notes until they accept' });
    await full.waitFor();
    assert.equal(await full.isDisabled(), true);

    await box(page).getByRole('button', { name: 'Cancel', exact: true }).click();
    await called('viewer_cancel_connect');
    await box(page).getByRole('button', { name: 'Connect', exact: true }).waitFor();
    assert.equal(await errorLine(page).count(), 0);
  });
});

describe('recent devices', () => {
  test('nine rows show eight and the toggle; times and host names read as people say them', async () => {
    await lab.context.clock.setFixedTime(NOW);
    const rows = [
      row(100000001, { lastConnected: NOW_S - 59, alias: 'Front desk', hostName: 'unknown' }),
      row(100000002, { lastConnected: NOW_S - 3599, alias: 'Lab', hostName: 'localhost' }),
      row(100000003, { lastConnected: NOW_S - 86400, alias: 'Home', hostName: 'home-pc' }),
      ...Array.from({ length: 6 }, (_, i) => row(200000000 + i))
    ];
    const page = await home({ rows });
    const shown = page.locator('[data-group="recent"] [data-device]');
    await shown.first().waitFor();
    assert.equal(await shown.count(), 8);
    const toggle = page.getByRole('button', { name: 'See all (9)' });
    await toggle.click();
    assert.equal(await shown.count(), 9);
    await page.getByRole('button', { name: 'Show less' }).waitFor();

    const detail = async (id) => (await card(page, id).locator('[data-detail]').textContent()).trim();
    assert.equal(await detail(100000001), 'now');
    assert.equal(await detail(100000002), '60 minutes ago');
    assert.equal(await detail(100000003), 'home-pc · yesterday');
    assert.equal((await card(page, 100000001).locator('[data-name]').textContent()).trim(), 'Front desk');
  });

  test('a saved device: Ctrl picks it, a plain click opens its panel, Connect uses the saved password', async () => {
    lab.scriptSession([]);
    const page = await home({ rows: [row(300000001, { savedPassword: true }), row(300000002, { savedPassword: true }), row(300000003)] });
    const saved = card(page, 300000001);
    await saved.click({ modifiers: ['Control'] });
    await page.locator('[data-group="unattended"]').getByRole('heading', { name: '1 selected' }).waitFor();
    await page.locator('[data-spot="bulk-bar"]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('[data-spot="device-panel"]').count(), 0);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-group="unattended"]').getByRole('heading', { name: 'Unattended' }).waitFor();

    await saved.getByRole('button', { name: 'Connect', exact: true }).click();
    const [call] = await called('viewer_connect');
    assert.deepEqual([call.args.id, call.args.password, call.args.remember], ['300000001', null, true]);

    await saved.click();
    await page.locator('[data-spot="device-panel"]').waitFor({ state: 'attached' });
  });

  test('the connection dialog: rename, a new password replaces the saved one, a failed forget keeps it', async () => {
    lab.scriptSession([]);
    lab.on('recent_rename', () => null);
    let forgetFails = true;
    lab.on('recent_forget_password', () => {
      if (forgetFails) throw 'cannot save';
      return null;
    });
    const page = await home({ rows: [row(400000001, { savedPassword: true, alias: 'Office' })] });
    await card(page, 400000001).getByRole('button', { name: 'Rename' }).click();
    const d = dialog(page);
    await d.getByRole('heading', { name: 'Connect to Office?' }).waitFor();
    await d.getByText('Tessaline connects to 400-000-001. The other side may be asked to accept.').waitFor();
    await d.getByText('Saved password will be used').waitFor();

    // An emptied name is saved as empty.
    await d.getByLabel('Rename').fill('');
    await d.getByLabel('Rename').blur();
    const [rename] = await called('recent_rename');
    assert.deepEqual(rename.args, { id: 400000001, alias: '' });

    await d.getByRole('button', { name: 'Forget password' }).click();
    await page.getByRole('heading', { name: 'Forget the password for Office?' }).waitFor();
    await page.locator('[data-tone="danger"] [data-confirm]').click();
    await d.getByText('Could not forget the saved password. Try again.').waitFor();
    await d.getByText('Saved password will be used').waitFor();

    forgetFails = false;
    await d.getByRole('button', { name: 'Enter another password' }).click();
    assert.equal(await d.getByLabel('Password (optional)').evaluate((el) => el === document.activeElement), true);
    await d.getByLabel('Password (optional)').fill('n3w');
    await d.getByRole('switch', { name: 'Remember password' }).uncheck();
    await d.getByRole('button', { name: 'Connect', exact: true }).click();
    const [connect] = await called('viewer_connect');
    assert.deepEqual([connect.args.id, connect.args.password, connect.args.remember], ['400000001', 'n3w', false]);
    assert.equal(lab.callsOf('recent_forget_password').length, 2);
    assert.ok(lab.calls.lastIndexOf(lab.callsOf('recent_forget_password')[1]) < indexOf('viewer_connect'));
  });

  test('wake shows its result for three seconds', async () => {
    await stopClock();
    lab.on('recent_wake', () => null);
    const page = await home({ rows: [row(500000001, { wakeable: true })] });
    await card(page, 500000001).getByRole('button', { name: 'Wake (on this network)' }).click();
    const sent = card(page, 500000001).getByText('Wake signal sent');
    await sent.waitFor();
    assert.deepEqual((await called('recent_wake'))[0].args, { id: 500000001 });
    await page.clock.runFor(2900);
    assert.equal(await sent.count(), 1);
    await page.clock.runFor(200);
    await sent.waitFor({ state: 'detached' });
  });

  for (const [how, answer] of [
    ['an answer of false', () => false],
    ['a failed command', () => Promise.reject('no_address')]
  ]) {
    test(`wake after ${how} says the signal was not sent`, async () => {
      lab.on('recent_wake', answer);
      const page = await home({ rows: [row(500000002, { wakeable: true })] });
      await card(page, 500000002).getByRole('button', { name: 'Wake (on this network)' }).click();
      await card(page, 500000002).getByText('Could not send the wake signal').waitFor();
      assert.equal(await card(page, 500000002).getByText('Wake signal sent').count(), 0);
    });
  }

  test('with the recent panel off no group shows, yet the address book still brings up the dialog', async () => {
    const page = await home({ rows: [row(600000001)], panels: { recent: false } });
    await called('recent_list');
    assert.equal(await page.locator('[data-recent]').count(), 0);
    await lab.emit('teambook-connect', { id: '600000001', name: 'Book name' });
    await dialog(page).getByRole('heading', { name: 'Connect to pc-600000001?' }).waitFor();
  });
});

describe('favourites and program links', () => {
  const fav = (i, program = `App ${i}`) => ({ id: String(700000000 + i), program, icon: null, host: `host ${i}` });

  test('the store: twelve at most, case-blind toggling; stored junk reads as the valid first twelve', async () => {
    const junk = [5, { ...fav(90), program: '' }, ...Array.from({ length: 15 }, (_, i) => fav(i))];
    const page = await home({ favorites: junk });
    const bar = page.getByRole('toolbar', { name: 'Favorites' });
    await bar.waitFor();
    assert.equal(await bar.getByRole('button').count(), 12);
    assert.equal(await bar.getByRole('button').first().getAttribute('title'), 'App 0 · host 0');

    await page.evaluate(await sourceModule('connect/favorites.ts', 'Favorites'));
    const result = await page.evaluate(() => {
      const { readFavorites, toggleFavorite } = window.Favorites;
      const list = readFavorites();
      const thirteenth = toggleFavorite(list, { id: '799999999', program: 'More', icon: null, host: 'h' });
      const word = [{ id: '1', program: 'word', icon: null, host: 'h' }];
      return { full: thirteenth.length, toggled: toggleFavorite(word, { id: '1', program: 'WORD ', icon: null, host: 'h' }) };
    });
    assert.deepEqual(result, { full: 12, toggled: [] });

    // Another part of the window changes the list and says so.
    await page.evaluate((list) => {
      localStorage.setItem('tessaline.favorites', JSON.stringify(list));
      window.dispatchEvent(new Event('tl-favorites-changed'));
    }, [fav(1, 'Word')]);
    await bar.getByRole('button').nth(1).waitFor({ state: 'detached' });
    assert.equal(await bar.getByRole('button').first().getAttribute('title'), 'Word · host 1');

    await bar.getByRole('button').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove from Favorites' }).click();
    await bar.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaline.favorites')), '[]');
  });

  test('program links: an unknown device asks through a placeholder dialog; cancelling drops the program', { skip: !served('take_program_link') && 'take_program_link is not served yet' }, async () => {
    let link = ['999888777', 'Word'];
    lab.on('take_program_link', () => {
      const l = link;
      link = null;
      return l;
    });
    lab.scriptSession([]);
    const page = await home({ rows: [row(810000001)] });
    const d = dialog(page);
    await d.getByRole('heading', { name: 'Connect to 999-888-777?' }).waitFor();
    assert.equal(await d.getByLabel('Rename').count(), 0);
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.waitFor({ state: 'detached' });
    await idField(page).fill('999888777');
    await connectButton(page).click();
    assert.equal((await called('viewer_connect'))[0].args.program, false);

    await box(page).getByRole('button', { name: 'Cancel', exact: true }).click();
    await called('viewer_cancel_connect');
    await connectButton(page).waitFor();
    link = ['999888777', 'Word'];
    await lab.emit('deep-link');
    await d.getByRole('heading', { name: 'Connect to 999-888-777?' }).waitFor();
    await d.getByRole('button', { name: 'Connect', exact: true }).click();
    const second = (await called('viewer_connect', 2))[1].args;
    assert.deepEqual([second.id, second.password, second.remember, second.program], ['999888777', null, false, true]);
  });

  test('a program on a saved device connects at once, as a favourite does; without a password it asks', { skip: !served('take_program_link') && 'take_program_link is not served yet' }, async () => {
    let link = ['820000001', 'Excel'];
    lab.on('take_program_link', () => {
      const l = link;
      link = null;
      return l;
    });
    // Each attempt is refused at once, so the next can start.
    lab.scriptSession([{ after: 100, fail: 'no_answer' }]);
    const page = await home({
      rows: [row(820000001, { savedPassword: true }), row(820000002)],
      favorites: [{ id: '820000002', program: 'Paint', icon: null, host: 'pc-820000002' }]
    });
    const first = (await called('viewer_connect'))[0].args;
    assert.deepEqual([first.id, first.password, first.remember, first.program], ['820000001', null, true, true]);
    await errorLine(page).filter({ hasText: 'The other side did not answer' }).waitFor();

    await page.getByRole('toolbar', { name: 'Favorites' }).getByRole('button', { name: /Paint/ }).click();
    const d = dialog(page);
    await d.getByRole('heading', { name: 'Connect to pc-820000002?' }).waitFor();
    await d.getByRole('button', { name: 'Connect', exact: true }).click();
    const second = (await called('viewer_connect', 2))[1].args;
    assert.deepEqual([second.id, second.program], ['820000002', true]);
  });
});

const UNKNOWN = 'Something went wrong';
const ERROR_TEXTS = {
  wrong_password: 'Wrong password',
  saved_password_wrong: 'The saved password no longer works and was removed. Enter the new one.',
  busy: 'The remote device is already in a session',
  locked_out: 'Too many wrong passwords. Try again in a minute.',
  host_offline: 'The remote device is offline or the ID is wrong',
  connection_lost: 'Connection lost',
  timeout: 'The connection timed out',
  version_mismatch: 'The versions do not match. Update Tessaline.',
  host_disconnected: 'The remote device ended the session',
  viewer_left: 'You left the session',
  invalid_id: 'An ID has 9 digits',
  bad_proof: 'The server rejected this device',
  decoder_unsupported: 'This system cannot decode the video stream',
  unknown_token: 'The connection request expired. Try again.',
  protocol: 'The server did not understand this app. Update Tessaline and try again.',
  relay_denied: 'The relay could not be used for this connection.',
  p2p_failed: 'A direct connection could not be made. One of the networks blocks it.',
  server_unreachable: 'Cannot reach the Tessaline server',
  server_untrusted: "The Tessaline server's identity could not be verified. The network may be intercepting the connection.",
  rate_limited: 'Too many attempts. Wait a moment and try again.',
  rejected: 'The other side rejected the connection',
  no_answer: 'The other side did not answer',
  try_later: 'The other side rejected you a moment ago. Try again in a minute.',
  bad_identity: "This device's identity changed since your last connection. The connection was refused for safety.",
  password_only: 'This device only accepts its password. Enter it and try again.',
  access_denied: 'This computer only lets in authorized members of its team. Ask your admin for access.',
  replaced: 'This ID is in use on another computer',
  reconnect_failed: 'could not connect again to the restarted computer',
  recording_required: 'This session could not be recorded, and your team requires a recording.',
  invalid_host_key: "This device's key is not valid",
  program_closed: 'The program was closed',
  ip_not_allowed: 'Your team does not allow access from this network. Connect to your company network (or VPN) and try again.',
  signed_out: 'You were signed out. Sign in again.'
};
