// The main window's support invite dialog against a scripted account server: the time left, the
// customer who opened the link, closing (which cancels an open invitation), the mail form and
// its refusals, the shares, and what the server sends shown as characters.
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

const START = new Date('2026-03-02T10:00:00Z');
const NOW = START.getTime() + 10 * 60_000;
const EVIL = '<img src=x onerror="window.__pwned=1">';
const URL_1 = 'https://example.com/i/abc';

/**
 * The main window of a signed-in technician with the invite dialog open. `server(method, path,
 * body)` answers the team calls about invitations; the clock stands still from NOW on.
 */
async function boot(server) {
  lab = await browser.lab();
  const answers = {
    support_info: () => null,
    account_info: () => ({ signedIn: true, email: 'tech@example.com' }),
    get_settings: () => ({ unattended: false }),
    tray_labels: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    host_info: () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }),
    'plugin:window|set_decorations': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:window|is_maximized': () => false,
    share_by_email: () => null,
    share_by_whatsapp: () => null,
    viewer_connect: () => Promise.reject('host_offline'),
    team_call: ({ method, path, body }) => (path.startsWith('/v1/team/invites') ? server(method, path, body) : Promise.reject('signed_out'))
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  await lab.context.clock.install({ time: START });
  const page = await lab.open('main', '/');
  await page.clock.pauseAt(NOW);
  await page.locator('[data-settings-button]').click();
  await page.locator('[data-entry="invite"]').click();
  await page.locator('[data-invite]').waitFor();
  return page;
}

const calls = (method, path) =>
  lab.callsOf('team_call').filter((c) => c.args.method === method && c.args.path.startsWith('/v1/team/invites') && (!path || c.args.path === path));
const view = (page) => page.locator('[data-invite] [data-view]').getAttribute('data-view');
const textOf = (page, sel) => page.locator(sel).textContent();

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** A server whose invitation is `created` and whose polls answer `polled()` (null: left as it was). */
function scripted(created, polled = () => ({ ...created })) {
  return (method, path) => {
    if (method === 'POST' && path === '/v1/team/invites') return { ...created };
    if (method === 'GET') return polled(path);
    return null;
  };
}

describe('waiting for the customer', () => {
  for (const [name, record, want] of [
    ['left 600', { left: 600 }, 'Waiting for the customer… (10 min left)'],
    ['left 61', { left: 61 }, 'Waiting for the customer… (2 min left)'],
    ['only expires', { expires: NOW / 1000 + 250 }, 'Waiting for the customer… (5 min left)'],
    ['left 0 and nothing to poll yet', { left: 0 }, 'Waiting for the customer… (0 min left)']
  ]) {
    test(`${name} reads "${want}"`, async () => {
      const page = await boot(scripted({ token: 't1', url: URL_1, ...record }));
      await page.locator('[data-waiting-text]').waitFor();
      assert.equal(await textOf(page, '[data-waiting-text]'), want);
    });
  }

  test('a poll every 3 s moves the deadline; a customer shows the ready view and Connect connects without a cancel', async () => {
    let poll = 0;
    const page = await boot(scripted({ token: 't1', url: URL_1, left: 600 }, () => (++poll < 2 ? { left: 120 } : { left: 100, peerId: '987654321' })));
    await page.locator('[data-waiting-text]').waitFor();
    await page.clock.runFor(2999);
    assert.equal(calls('GET').length, 0);
    await page.clock.runFor(1);
    await until(async () => (await textOf(page, '[data-waiting-text]')) === 'Waiting for the customer… (2 min left)', 'the moved deadline');
    assert.equal(calls('GET')[0].args.path, '/v1/team/invites/t1');
    await page.clock.runFor(3000);
    await until(async () => (await view(page)) === 'ready', 'the ready view');
    assert.match(await page.locator('[data-view="ready"]').textContent(), /The customer is ready\. Connecting asks them to accept on their screen\./);
    assert.equal(await textOf(page, '[data-customer]'), '987-654-321');
    await page.clock.runFor(30_000);
    assert.equal(calls('GET').length, 2);
    await page.locator('[data-connect]').click();
    await page.locator('[data-invite]').waitFor({ state: 'detached' });
    await until(() => lab.callsOf('viewer_connect').length === 1, 'the connection');
    assert.equal(lab.callsOf('viewer_connect')[0].args.id, '987654321');
    assert.equal(calls('DELETE').length, 0);
  });

  test('revoked reads as gone; closing then cancels nothing', async () => {
    const page = await boot(scripted({ token: 't1', url: URL_1, left: 600 }, () => ({ left: 500, revoked: true })));
    await page.locator('[data-waiting-text]').waitFor();
    await page.clock.runFor(3000);
    await until(async () => (await view(page)) === 'gone', 'gone');
    assert.equal(await textOf(page, '[data-gone]'), 'The invite expired or was cancelled.');

    // closing a gone invitation cancels nothing
    await page.keyboard.press('Escape');
    // the dialog takes Escape on the next turn of the page's clock
    await page.clock.runFor(1);
    await page.locator('[data-invite]').waitFor({ state: 'detached' });
    assert.equal(calls('DELETE').length, 0);
  });

  test('a poll answer about the invitation before "Create a new invite" is ignored', async () => {
    let created = 0;
    let late;
    const page = await boot((method, path) => {
      if (method === 'POST') return ++created === 1 ? { token: 't1', url: URL_1, left: 4 } : { token: 't2', url: 'https://example.com/i/two', left: 600 };
      if (method === 'GET' && path === '/v1/team/invites/t1') return new Promise((r) => (late = r));
      return { left: 600 };
    });
    await page.locator('[data-waiting-text]').waitFor();
    await page.clock.runFor(3000);
    await until(() => calls('GET', '/v1/team/invites/t1').length === 1, 'the held poll');
    // the next tick finds the deadline passed
    await page.clock.runFor(3000);
    await until(async () => (await view(page)) === 'gone', 'gone');
    await page.locator('[data-again]').click();
    await until(async () => (await page.locator('[data-invite-url]').count()) === 1, 'the new invitation');
    assert.equal(await page.locator('[data-invite-url]').inputValue(), 'https://example.com/i/two');
    late({ left: 600, peerId: '111222333' });
    await page.waitForTimeout(200);
    assert.equal(await view(page), 'open');
    assert.equal(await page.locator('[data-customer]').count(), 0);
  });
});

describe('closing', () => {
  for (const [name, cancel] of [
    ['a cancel that works', () => null],
    ['a failing cancel', () => Promise.reject('server_unreachable')]
  ]) {
    test(`closing an open invitation cancels it first, then closes (${name})`, async () => {
      let answerCancel;
      const page = await boot((method) => {
        if (method === 'POST') return { token: 't/1', url: URL_1, left: 600 };
        if (method === 'DELETE') return new Promise((r) => (answerCancel = r)).then(cancel);
        return { left: 600 };
      });
      await page.locator('[data-waiting-text]').waitFor();
      await page.locator('[data-invite-close]').click();
      await until(() => calls('DELETE').length === 1, 'the cancel');
      // the token is one path segment
      assert.equal(calls('DELETE')[0].args.path, '/v1/team/invites/t%2F1');
      assert.equal(await page.locator('[data-invite]').count(), 1);
      answerCancel();
      await page.locator('[data-invite]').waitFor({ state: 'detached' });
    });
  }

  test('"Cancel invite" cancels and closes', async () => {
    const page = await boot(scripted({ token: 't1', url: URL_1, left: 600 }));
    await page.locator('[data-revoke]').click();
    await page.locator('[data-invite]').waitFor({ state: 'detached' });
    assert.deepEqual(calls('DELETE').map((c) => c.args.path), ['/v1/team/invites/t1']);
  });
});

describe('creation', () => {
  for (const [code, want] of [
    ['signed_out', 'Sign in to create invites.'],
    ['Error: rate_limited', 'Too many invites, try again a little later.'],
    ['bogus', 'That did not work, try again.']
  ]) {
    test(`a creation failing with ${code} reads "${want}"; Try again creates again`, async () => {
      let refuse = true;
      const page = await boot((method) => (method === 'POST' ? (refuse ? Promise.reject(code) : { token: 't1', url: URL_1, left: 600 }) : { left: 600 }));
      await page.locator('[data-create-error]').waitFor();
      assert.equal(await textOf(page, '[data-create-error]'), want);
      refuse = false;
      await page.locator('[data-retry]').click();
      await page.locator('[data-waiting-text]').waitFor();
      assert.equal(calls('POST', '/v1/team/invites').length, 2);
    });
  }
});

describe('mail and shares', () => {
  test('without a sender address there is no mail form', async () => {
    const page = await boot(scripted({ token: 't1', url: URL_1, left: 600 }));
    await page.locator('[data-waiting-text]').waitFor();
    assert.equal(await page.locator('[data-mail-form]').count(), 0);
  });

  test('the mail form sends the address and language, shows "Sent" until typing, and each refusal as its text', async () => {
    let refusal = null;
    const page = await boot((method, path, body) => {
      if (method === 'POST' && path === '/v1/team/invites') return { token: 't1', url: URL_1, left: 600, mail: 'help@acme.example' };
      if (method === 'POST') return refusal === null ? null : Promise.reject(refusal);
      return { left: 600 };
    });
    await page.locator('[data-mail-form]').waitFor();
    assert.equal(await textOf(page, '[data-mail-from]'), 'Sent from help@acme.example');
    const send = page.locator('[data-mail-send]');
    assert.equal(await send.isDisabled(), true);
    await page.locator('[data-mail]').fill('  ann@example.org ');
    await send.click();
    await until(async () => (await send.textContent()).trim() === 'Sent', 'Sent');
    assert.deepEqual(calls('POST', '/v1/team/invites/t1/mail')[0].args.body, { email: 'ann@example.org', lang: 'en' });
    await page.locator('[data-mail]').press('End');
    await page.locator('[data-mail]').pressSequentially('x');
    assert.equal((await send.textContent()).trim(), 'Send');

    for (const [code, want] of [
      ['invalid_email', 'That e-mail address is not valid.'],
      ['no_mail', 'Your team has no mail provider set up.'],
      ['mail_denied', "The team's mail provider refused the mail."],
      ['mail_unreachable', "The team's mail provider could not be reached; try again."],
      ['invalid_sender', "The team's From address is not accepted by its provider."],
      ['rate_limited', 'This link was already e-mailed 3 times.'],
      ['Error: invite_gone', 'This invite is no longer open.'],
      ['bogus', 'That did not work, try again.']
    ]) {
      refusal = code;
      await send.click();
      await page.locator('[data-mail-error]').waitFor();
      assert.equal(await textOf(page, '[data-mail-error]'), want, code);
      await page.locator('[data-mail]').pressSequentially('x');
      assert.equal(await page.locator('[data-mail-error]').count(), 0);
    }
  });

  test('the e-mail and WhatsApp shares carry the message with the link', async () => {
    const page = await boot(scripted({ token: 't1', url: URL_1, left: 600 }));
    await page.locator('[data-share-email]').click();
    await page.locator('[data-share-whatsapp]').click();
    await until(() => lab.callsOf('share_by_whatsapp').length === 1, 'the shares');
    const message = `Open this link for remote support and run the downloaded program: ${URL_1}`;
    assert.deepEqual(lab.callsOf('share_by_email')[0].args, { subject: 'Support invite', body: message });
    assert.deepEqual(lab.callsOf('share_by_whatsapp')[0].args, { text: message });
  });

  test('a link and sender holding markup are shown and shared as characters', async () => {
    const page = await boot(scripted({ token: 't1', url: EVIL, left: 600, mail: EVIL }));
    await page.locator('[data-mail-form]').waitFor();
    assert.equal(await page.locator('[data-invite-url]').inputValue(), EVIL);
    assert.equal(await textOf(page, '[data-mail-from]'), `Sent from ${EVIL}`);
    await page.locator('[data-share-email]').click();
    await until(() => lab.callsOf('share_by_email').length === 1, 'the share');
    assert.equal(lab.callsOf('share_by_email')[0].args.body, `Open this link for remote support and run the downloaded program: ${EVIL}`);
    assert.equal(await page.locator('[data-invite] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
