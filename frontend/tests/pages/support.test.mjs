// The main window's support screen against a scripted backend: the steps for each invitation
// state and host status, the terms, the disconnect confirmation, the way back, the brand's
// colour and header, and what the invitation brings shown as characters.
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

const EVIL = '<img src=x onerror="window.__pwned=1">';
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const ONLINE = { kind: 'online', id: '123 456 789' };
const SESSION = { kind: 'inSession', id: '123 456 789', viewer: 'Desk-2', since: 1 };
const offline = (error) => ({ kind: 'offline', error });

const brand = (fields = {}) => ({ name: 'Acme Support', message: '', color: '', logo: null, agreement: '', ...fields });
const supportView = (fields = {}) => ({ brand: brand(), technician: 'Tech-1', delivered: true, agreed: true, ...fields });

/** The main window showing the support screen of `view`, the host in `status`. */
async function boot(view, status = ONLINE, { unsupported = null } = {}) {
  lab = await browser.lab();
  const answers = {
    support_info: () => view,
    account_info: () => ({ signedIn: false }),
    get_settings: () => ({ unattended: false }),
    tray_labels: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    host_info: () => ({ id: '123 456 789', status, unsupported }),
    host_disconnect_viewer: () => null,
    support_agree: () => null,
    support_decline: () => null,
    support_close: () => null,
    'plugin:window|set_decorations': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:window|is_maximized': () => false
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  const page = await lab.open('main', '/');
  await page.locator('main[data-screen="support"] [data-support]').waitFor();
  // the status from host_info has arrived once the steps or the terms follow it
  await until(() => lab.callsOf('host_info').length > 0, 'the host status');
  return page;
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const steps = (page) =>
  page.locator('[data-step]').evaluateAll((els) => els.map((el) => [el.dataset.step, el.querySelector('[data-step-text]').textContent, el.dataset.state]));

async function stepsAre(page, want) {
  let got;
  await until(async () => JSON.stringify((got = await steps(page))) === JSON.stringify(want), `steps ${JSON.stringify(want)}, have ${JSON.stringify(got)}`);
}

const count = (page, sel) => page.locator(sel).count();
const OPENED = ['opened', 'Invite opened', 'done'];
const WAITING = 'Waiting for the connection request';

describe('steps (delivered × status × agreed)', () => {
  for (const [name, fields, status, want, { back, disconnect }] of [
    ['delivered, offline', { delivered: true }, offline('timeout'), [OPENED, ['down', 'Offline: The connection timed out', 'error'], ['down', 'Offline: The connection timed out', 'error']], { back: true, disconnect: false }],
    ['delivered, offline "bogus"', { delivered: true }, offline('bogus'), [OPENED, ['down', 'Offline: Something went wrong', 'error'], ['down', 'Offline: Something went wrong', 'error']], { back: true, disconnect: false }],
    ['not delivered, online', { delivered: false }, ONLINE, [OPENED, ['sending', 'Sending to Tech-1…', 'active'], ['waiting', WAITING, 'todo']], { back: true, disconnect: false }],
    ['not delivered, offline', { delivered: false }, offline('timeout'), [OPENED, ['down', 'Offline: The connection timed out', 'error'], ['waiting', WAITING, 'todo']], { back: true, disconnect: false }],
    ['delivered, online', { delivered: true }, ONLINE, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['waiting', WAITING, 'active']], { back: true, disconnect: false }],
    ['delivered, in session', { delivered: true }, SESSION, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['connected', 'Desk-2 is connected', 'done']], { back: false, disconnect: true }],
    ['not agreed, brand without terms', { delivered: false, agreed: false }, ONLINE, [OPENED, ['sending', 'Sending to Tech-1…', 'active'], ['waiting', WAITING, 'todo']], { back: false, disconnect: false }],
    ['terms agreed', { agreed: true, brand: brand({ agreement: 'Be nice.' }) }, ONLINE, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['waiting', WAITING, 'active']], { back: true, disconnect: false }]
  ]) {
    test(`${name} → ${want.map((s) => s[2]).join(', ')}; back ${back ? 'shown' : 'hidden'}`, async () => {
      const page = await boot(supportView(fields), status);
      await stepsAre(page, want);
      assert.equal(await count(page, '[data-terms]'), 0);
      assert.equal(await count(page, '[data-back]'), back ? 1 : 0);
      assert.equal(await count(page, '[data-disconnect]'), disconnect ? 1 : 0);
      assert.equal(await page.locator('[data-approval]').textContent(), 'Nobody can connect without your approval.');
    });
  }

  test('the steps follow the host status as it changes', async () => {
    const page = await boot(supportView({ delivered: true }), ONLINE);
    await stepsAre(page, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['waiting', WAITING, 'active']]);
    await lab.emit('host-status', SESSION);
    await stepsAre(page, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['connected', 'Desk-2 is connected', 'done']]);
    assert.equal(await count(page, '[data-back]'), 0);
    await lab.emit('host-status', offline('server_unreachable'));
    await until(async () => (await steps(page))[1][2] === 'error', 'the offline steps');
    assert.equal(await count(page, '[data-back]'), 1);
  });

  test('the unsupported notice shows its reason', async () => {
    const page = await boot(supportView(), ONLINE, { unsupported: 'wayland' });
    await page.locator('[data-unsupported]').waitFor();
    assert.match(await page.locator('[data-unsupported]').textContent(), /^This computer runs a Wayland session/);
  });
});

describe('terms', () => {
  const pending = () => supportView({ delivered: false, agreed: false, brand: brand({ agreement: 'Line one\nLine two' }) });

  test('terms not yet agreed: the text, the note, no steps and no way back', async () => {
    const page = await boot(pending());
    await page.locator('[data-terms]').waitFor();
    assert.match(await page.locator('[data-terms]').textContent(), /Please read and accept before continuing/);
    assert.equal(await page.locator('[data-agreement]').textContent(), 'Line one\nLine two');
    assert.equal(await page.locator('[data-terms-note]').textContent(), 'Once you accept, your ID goes to Tech-1; connecting still waits for your approval.');
    assert.equal(await count(page, '[data-steps]'), 0);
    assert.equal(await count(page, '[data-back]'), 0);
  });

  test('"I accept" calls support_agree once; the agreed view shows the steps', async () => {
    let answer;
    const page = await boot(pending());
    lab.on('support_agree', () => new Promise((r) => (answer = r)));
    const accept = page.locator('[data-accept]');
    assert.equal(await accept.textContent(), 'I accept');
    await accept.click();
    await until(() => lab.callsOf('support_agree').length === 1, 'the agreement');
    await accept.click({ force: true });
    answer(null);
    await lab.emit('support-brand', { ...pending(), agreed: true, delivered: true });
    await stepsAre(page, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['waiting', WAITING, 'active']]);
    assert.equal(lab.callsOf('support_agree').length, 1);
    assert.deepEqual(lab.callsOf('support_decline'), []);
  });

  test('a failed agreement stays on the terms, ready to try again', async () => {
    const page = await boot(pending());
    lab.on('support_agree', () => Promise.reject('server_unreachable'));
    await page.locator('[data-accept]').click();
    await until(() => lab.callsOf('support_agree').length === 1, 'the agreement');
    await until(async () => !(await page.locator('[data-accept]').isDisabled()), 'the button back');
    await page.locator('[data-accept]').click();
    await until(() => lab.callsOf('support_agree').length === 2, 'the second try');
    assert.equal(await count(page, '[data-terms]'), 1);
  });

  test('"Decline and close" calls support_decline; a null view goes home with a frameless window', async () => {
    const page = await boot(pending());
    assert.equal(await page.locator('[data-decline]').textContent(), 'Decline and close');
    await page.locator('[data-decline]').click();
    await until(() => lab.callsOf('support_decline').length === 1, 'the refusal');
    assert.deepEqual(lab.callsOf('support_agree'), []);
    await lab.emit('support-brand', null);
    await page.locator('main[data-screen="home"]').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('frameless')), true);
  });
});

describe('disconnecting the viewer', () => {
  test('Disconnect asks first; confirming calls host_disconnect_viewer', async () => {
    const page = await boot(supportView(), SESSION);
    await page.locator('[data-disconnect]').click();
    const dialog = page.locator('[data-tone="danger"]');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /End this session\?.*The person connected to this computer is disconnected right away\./s);
    assert.deepEqual(lab.callsOf('host_disconnect_viewer'), []);
    await page.locator('[data-confirm]').click();
    await until(() => lab.callsOf('host_disconnect_viewer').length === 1, 'the disconnect');
    await dialog.waitFor({ state: 'detached' });
  });

  test('the confirmation closes itself when the session ends first, and stays closed for the next one', async () => {
    const page = await boot(supportView(), SESSION);
    await page.locator('[data-disconnect]').click();
    await page.locator('[data-confirm]').waitFor();
    await lab.emit('host-status', ONLINE);
    await page.locator('[data-confirm]').waitFor({ state: 'detached' });
    assert.equal(await count(page, '[data-disconnect]'), 0);
    await lab.emit('host-status', SESSION);
    await page.locator('[data-disconnect]').waitFor();
    assert.equal(await count(page, '[data-confirm]'), 0);
    assert.deepEqual(lab.callsOf('host_disconnect_viewer'), []);
  });
});

test('Back to Tessaline calls support_close', async () => {
  const page = await boot(supportView(), ONLINE);
  assert.equal(await page.locator('[data-back]').textContent(), 'Back to Tessaline');
  await page.locator('[data-back]').click();
  await until(() => lab.callsOf('support_close').length === 1, 'the close');
});

describe('brand', () => {
  const accent = (page) => page.locator('[data-support]').evaluate((el) => el.style.getPropertyValue('--accent'));

  for (const [name, b, want] of [
    ['colour "#AbCdEf"', brand({ color: '#AbCdEf' }), '#AbCdEf'],
    ['no colour', brand(), '#0d9488'],
    ['no brand', null, '#0d9488'],
    ['colour "#abc"', brand({ color: '#abc' }), '#0d9488'],
    ['colour "red;x:y"', brand({ color: 'red;x:y' }), '#0d9488'],
    ['colour "#abcdefff"', brand({ color: '#abcdefff' }), '#0d9488']
  ]) {
    test(`${name} → --accent ${want}`, async () => {
      const page = await boot(supportView({ brand: b }));
      assert.equal(await accent(page), want);
    });
  }

  test('the accent colours the accept button, the active step and the bar', async () => {
    const page = await boot(supportView({ delivered: false, agreed: false, brand: brand({ color: '#AbCdEf', agreement: 'Terms' }) }));
    const want = 'rgb(171, 205, 239)';
    assert.equal(await page.locator('[data-accept]').evaluate((el) => getComputedStyle(el).backgroundColor), want);
    assert.equal(await page.locator('[data-accent-bar]').evaluate((el) => getComputedStyle(el).backgroundColor), want);
    await lab.emit('support-brand', supportView({ delivered: false, agreed: true, brand: brand({ color: '#AbCdEf' }) }));
    await page.locator('[data-step="sending"] svg').waitFor();
    assert.equal(await page.locator('[data-step="sending"] svg').evaluate((el) => getComputedStyle(el).color), want);
    assert.equal(await page.locator('[data-step="sending"]').evaluate((el) => getComputedStyle(el).fontWeight), '600');
  });

  for (const [name, b, heading, subtitle, logo] of [
    ['a brand with a logo', brand({ logo: PNG, message: 'We help.' }), 'Acme Support', 'Remote support', true],
    ['a brand without a logo', brand(), 'Acme Support', 'Remote support', false],
    ['a logo that is no embedded picture', brand({ logo: 'https://example.com/x.png' }), 'Acme Support', 'Remote support', false],
    ['no brand', null, 'Remote support', null, false]
  ]) {
    test(`header of ${name}`, async () => {
      const page = await boot(supportView({ brand: b }));
      assert.equal(await page.locator('[data-support-name]').textContent(), heading);
      const sub = page.locator('[data-support-name] + p');
      assert.equal(subtitle === null ? await sub.count() : await sub.textContent(), subtitle === null ? 0 : subtitle);
      assert.equal(await count(page, '[data-support-logo]'), logo ? 1 : 0);
      assert.equal(await count(page, '[data-support-icon]'), logo ? 0 : 1);
      if (logo) assert.equal(await page.locator('[data-support-logo]').getAttribute('src'), PNG);
      assert.equal(await count(page, '[data-support-message]'), b?.message ? 1 : 0);
    });
  }

  test('names, message, terms and viewer from outside stay characters', async () => {
    const view = supportView({
      technician: EVIL,
      delivered: false,
      agreed: false,
      brand: brand({ name: EVIL, message: EVIL, agreement: EVIL, logo: EVIL, color: EVIL })
    });
    const page = await boot(view, { ...SESSION, viewer: EVIL });
    assert.equal(await page.locator('[data-support-name]').textContent(), EVIL);
    assert.equal(await page.locator('[data-support-message]').textContent(), EVIL);
    assert.equal(await page.locator('[data-agreement]').textContent(), EVIL);
    assert.equal(await page.locator('[data-terms-note]').textContent(), `Once you accept, your ID goes to ${EVIL}; connecting still waits for your approval.`);
    assert.equal(await accent(page), '#0d9488');
    await lab.emit('support-brand', { ...view, agreed: true });
    await stepsAre(page, [OPENED, ['sending', `Sending to ${EVIL}…`, 'active'], ['connected', `${EVIL} is connected`, 'done']]);
    assert.equal(await page.locator('[data-support] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
