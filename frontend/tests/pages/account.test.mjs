// The settings window's account section against a scripted backend: the e-mail, code and
// second-factor forms, the passkey wait with its one poll timer, sign-out, the share-history
// switch, the error line, and addresses shown as characters.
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
const NOW = START.getTime() + 60_000;
const EVIL = '<img src=x onerror="window.__pwned=1">';
const ME = { signedIn: true, email: 'ana@example.com' };

/** The settings window on the account section; `answers` replace or add commands. */
async function boot({ answers = {}, clock = false, settings = {} } = {}) {
  lab = await browser.lab();
  const defaults = {
    get_settings: () => ({ shareHistory: false, ...settings }),
    account_info: () => ({ signedIn: false }),
    get_autostart: () => false,
    audio_inputs: () => [],
    audio_outputs: () => [],
    team_call: () => Promise.reject('signed_out'),
    host_info: () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }),
    mic_test: () => null,
    account_start: () => null,
    set_share_history: () => null
  };
  for (const [cmd, handler] of Object.entries({ ...defaults, ...answers })) lab.on(cmd, handler);
  if (clock) await lab.context.clock.install({ time: START });
  const page = await lab.open('settings', '/settings?tab=account');
  if (clock) await page.clock.pauseAt(NOW);
  await page.locator('[data-account]').waitFor();
  return page;
}

const errorLine = (page) => page.locator('[data-account-error]');

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** Types `email`, sends the code and waits for the code form. */
async function toCodeForm(page, email = 'ana@example.com') {
  await page.locator('[data-email]').fill(email);
  await page.locator('[data-send-code]').click();
  await page.locator('[data-code-form]').waitFor();
}

/** From the code form into the second-factor step with a passkey offered. */
async function toPasskeyStep(page) {
  await toCodeForm(page);
  await page.locator('[data-code]').fill('123456');
  await page.locator('[data-sign-in]').click();
  await page.locator('[data-second-factor]').waitFor();
}

describe('e-mail and code', () => {
  test('blanks send nothing; Enter sends the trimmed address with the language; "wait" reads as its text', async () => {
    let refuse = true;
    const page = await boot({ answers: { account_start: () => (refuse ? Promise.reject('wait') : null) } });
    await page.locator('[data-email]').fill('   ');
    await page.locator('[data-send-code]').click();
    await page.locator('[data-email]').press('Enter');
    await page.waitForTimeout(100);
    assert.equal(lab.callsOf('account_start').length, 0);
    assert.equal(await errorLine(page).count(), 0);

    await page.locator('[data-email]').fill('  ana@example.com ');
    await page.locator('[data-email]').press('Enter');
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), 'Wait a minute before asking for another code.');
    assert.deepEqual(lab.callsOf('account_start')[0].args, { email: 'ana@example.com', lang: 'en' });
    assert.equal(await page.locator('[data-email-form]').count(), 1);

    refuse = false;
    await page.locator('[data-send-code]').click();
    await page.locator('[data-code-form]').waitFor();
    assert.equal(await errorLine(page).count(), 0);
    assert.match(await page.locator('[data-code-form]').textContent(), /We sent a code to ana@example\.com\./);
    assert.equal(await page.locator('[data-code]').getAttribute('maxlength'), '6');
    assert.equal(await page.locator('[data-code]').getAttribute('inputmode'), 'numeric');
  });

  test('a code verifies with the address and shows the signed-in card', async () => {
    const page = await boot({ answers: { account_verify: () => ME } });
    await toCodeForm(page);
    assert.equal(await page.locator('[data-sign-in]').isDisabled(), true);
    await page.locator('[data-code]').fill('654321');
    await page.locator('[data-code]').press('Enter');
    await page.locator('[data-account-card]').waitFor();
    assert.deepEqual(lab.callsOf('account_verify')[0].args, { email: 'ana@example.com', code: '654321' });
    assert.equal(await page.locator('[data-account-email]').textContent(), 'ana@example.com');
  });

  test('"mfa_needed_passkey" asks for the second factor: empty field, 11 characters, the passkey button; its code goes to account_verify_mfa', async () => {
    const page = await boot({ answers: { account_verify: () => Promise.reject('mfa_needed_passkey'), account_verify_mfa: () => ME } });
    await toPasskeyStep(page);
    const form = page.locator('[data-code-form]');
    assert.match(await form.textContent(), /Enter the 6-digit code from your authenticator app, or one of your backup codes\./);
    assert.equal(await page.locator('[data-code]').inputValue(), '');
    assert.equal(await page.locator('[data-code]').getAttribute('maxlength'), '11');
    assert.equal(await page.locator('[data-code]').getAttribute('placeholder'), 'Verification code');
    assert.equal(await page.locator('[data-passkey]').count(), 1);
    assert.equal(await errorLine(page).count(), 0);
    await page.locator('[data-code]').fill('abcd-efgh-1');
    await page.locator('[data-sign-in]').click();
    await page.locator('[data-account-card]').waitFor();
    assert.deepEqual(lab.callsOf('account_verify_mfa')[0].args, { code: 'abcd-efgh-1' });
  });

  test('plain "mfa_needed" offers no passkey', async () => {
    const page = await boot({ answers: { account_verify: () => Promise.reject('mfa_needed') } });
    await toPasskeyStep(page);
    assert.equal(await page.locator('[data-passkey]').count(), 0);
  });

  test('"mfa_expired" drops back to the code form for the same address, with its text', async () => {
    const page = await boot({ answers: { account_verify: () => Promise.reject('mfa_needed'), account_verify_mfa: () => Promise.reject('mfa_expired') } });
    await toPasskeyStep(page);
    await page.locator('[data-code]').fill('111111');
    await page.locator('[data-sign-in]').click();
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), 'The sign-in timed out. Start again.');
    assert.equal(await page.locator('[data-second-factor]').count(), 0);
    assert.match(await page.locator('[data-code-form]').textContent(), /We sent a code to ana@example\.com\./);
    assert.equal(await page.locator('[data-code]').getAttribute('maxlength'), '6');
  });

  for (const [name, failure, want] of [
    ['a 40-character code', 'x'.repeat(40), 'Something went wrong on our side. Try again.'],
    ['a 39-character unknown code', 'x'.repeat(39), 'Something went wrong'],
    ['a known code', 'wrong_code', 'The code is not right.'],
    ['markup', EVIL, 'Something went wrong'],
    ['no text at all', { status: 500 }, 'Something went wrong on our side. Try again.']
  ]) {
    test(`an error of ${name} reads "${want}"`, async () => {
      const page = await boot({ answers: { account_verify: () => Promise.reject(failure) } });
      await toCodeForm(page);
      await page.locator('[data-code]').fill('123456');
      await page.locator('[data-sign-in]').click();
      await errorLine(page).waitFor();
      assert.equal(await errorLine(page).textContent(), want);
    });
  }
});

describe('passkey', () => {
  test('empty polls 2000 ms apart, then an account shows the card and polling stops', async () => {
    let polls = 0;
    const page = await boot({
      clock: true,
      answers: {
        account_verify: () => Promise.reject('mfa_needed_passkey'),
        account_passkey_start: () => null,
        account_passkey_poll: () => (++polls > 3 ? ME : null)
      }
    });
    await toPasskeyStep(page);
    await page.locator('[data-passkey]').click();
    await page.locator('[data-passkey-waiting]').waitFor();
    assert.deepEqual(lab.callsOf('account_passkey_start')[0].args, { lang: 'en' });
    assert.equal(await page.locator('[data-passkey]').isDisabled(), true);
    assert.match(await page.locator('[data-passkey-waiting]').textContent(), /Approve the sign-in with your passkey in the browser that opened…/);
    for (let n = 1; n <= 4; n++) {
      await page.clock.runFor(1999);
      assert.equal(lab.callsOf('account_passkey_poll').length, n - 1);
      await page.clock.runFor(1);
      await until(() => lab.callsOf('account_passkey_poll').length === n, `poll ${n}`);
    }
    await page.locator('[data-account-card]').waitFor();
    await page.clock.runFor(10_000);
    assert.equal(lab.callsOf('account_passkey_poll').length, 4);
  });

  test('"Use another address" while waiting stops polling, and a late answer changes nothing', async () => {
    let answer;
    const page = await boot({
      clock: true,
      answers: {
        account_verify: () => Promise.reject('mfa_needed_passkey'),
        account_passkey_start: () => null,
        account_passkey_poll: () => new Promise((r) => (answer = r))
      }
    });
    await toPasskeyStep(page);
    await page.locator('[data-passkey]').click();
    await page.locator('[data-passkey-waiting]').waitFor();
    await page.clock.runFor(2000);
    await until(() => lab.callsOf('account_passkey_poll').length === 1, 'the first poll');
    await page.locator('[data-other-email]').click();
    await page.locator('[data-email-form]').waitFor();
    assert.equal(await page.locator('[data-email]').inputValue(), 'ana@example.com');
    answer(ME);
    await page.clock.runFor(10_000);
    await page.waitForTimeout(100);
    assert.equal(await page.locator('[data-account-card]').count(), 0);
    assert.equal(await page.locator('[data-email-form]').count(), 1);
    assert.equal(lab.callsOf('account_passkey_poll').length, 1);
  });

  test('a failed poll stops the wait and shows its error', async () => {
    const page = await boot({
      clock: true,
      answers: {
        account_verify: () => Promise.reject('mfa_needed_passkey'),
        account_passkey_start: () => null,
        account_passkey_poll: () => Promise.reject('mfa_expired')
      }
    });
    await toPasskeyStep(page);
    await page.locator('[data-passkey]').click();
    await page.locator('[data-passkey-waiting]').waitFor();
    await page.clock.runFor(2000);
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), 'The sign-in timed out. Start again.');
    assert.equal(await page.locator('[data-second-factor]').count(), 0);
    assert.equal(await page.locator('[data-passkey-waiting]').count(), 0);
    await page.clock.runFor(10_000);
    assert.equal(lab.callsOf('account_passkey_poll').length, 1);
  });
});

describe('signed in', () => {
  test('a failing sign-out shows its error and reads the account again', async () => {
    let signedIn = true;
    const page = await boot({
      answers: {
        account_info: () => (signedIn ? ME : { signedIn: false }),
        account_logout: () => {
          signedIn = false;
          return Promise.reject('server_unreachable');
        }
      }
    });
    await page.locator('[data-account-card]').waitFor();
    await page.locator('[data-sign-out]').click();
    await page.locator('[data-email-form]').waitFor();
    assert.equal(await errorLine(page).textContent(), 'Cannot reach the Tessaline server');
    assert.equal(lab.callsOf('account_info').length, 2);
  });

  test('the share switch sends each new value and keeps it when the command fails', async () => {
    const page = await boot({
      answers: { account_info: () => ME, set_share_history: () => Promise.reject('signed_out') },
      settings: { shareHistory: false }
    });
    const share = page.getByRole('switch', { name: 'Keep connection history in my account', exact: true });
    assert.equal(await share.getAttribute('aria-checked'), 'false');
    await share.click();
    await until(() => lab.callsOf('set_share_history').length === 1, 'the first change');
    await page.waitForTimeout(100);
    assert.equal(await share.getAttribute('aria-checked'), 'true');
    await share.click();
    await until(() => lab.callsOf('set_share_history').length === 2, 'the second change');
    assert.deepEqual(lab.callsOf('set_share_history').map((c) => c.args), [{ on: true }, { on: false }]);
    assert.equal(await share.getAttribute('aria-checked'), 'false');
    assert.equal(await errorLine(page).count(), 0);
  });

  test('"account-changed" reads the account again', async () => {
    let record = { signedIn: false };
    const page = await boot({ answers: { account_info: () => record } });
    await page.locator('[data-email-form]').waitFor();
    record = { signedIn: true, email: EVIL };
    await lab.emit('account-changed', null, 'settings');
    await page.locator('[data-account-card]').waitFor();
    // an address is shown as characters
    assert.equal(await page.locator('[data-account-email]').textContent(), EVIL);
    assert.equal(await page.locator('[data-account] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('a typed address with markup is shown as characters in the code form', async () => {
    const page = await boot();
    await toCodeForm(page, EVIL);
    assert.match(await page.locator('[data-code-form]').textContent(), /We sent a code to <img src=x onerror="window.__pwned=1">\./);
    assert.equal(await page.locator('[data-account] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
