// The main window's team setup dialog against a scripted backend: the name rule, the server's
// refusals as texts, and one team made however often the button is pressed.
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

/** The main window of a signed-in account without a team; `createOrg` answers POST /v1/org. */
async function boot(createOrg) {
  lab = await browser.lab();
  const answers = {
    support_info: () => null,
    account_info: () => ({ signedIn: true, email: 'ana@example.com' }),
    get_settings: () => ({ unattended: false }),
    tray_labels: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    host_info: () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }),
    'plugin:window|set_decorations': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:window|is_maximized': () => false,
    // the settings window that a made team opens
    get_autostart: () => false,
    audio_inputs: () => [],
    audio_outputs: () => [],
    mic_test: () => null,
    team_call: (args) => (args.method === 'POST' && args.path === '/v1/org' ? createOrg(args) : Promise.reject('signed_out'))
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  const page = await lab.open('main', '/');
  await page.locator('[data-settings-button]').click();
  await page.locator('[data-entry="setup"]').click();
  await page.locator('[data-team-setup]').waitFor();
  return page;
}

const creations = () => lab.callsOf('team_call').filter((c) => c.args.method === 'POST' && c.args.path === '/v1/org');
const confirm = (page) => page.locator('[data-spot="team-setup"] [data-confirm]');

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('team setup', () => {
  test('the name field is focused; a blank name asks for a valid one without a call, and typing clears it', async () => {
    const page = await boot(() => ({ id: 'org-1' }));
    assert.equal(await page.locator('[data-team-name]').evaluate((el) => el === document.activeElement), true);
    assert.equal(await page.locator('[data-team-name]').getAttribute('maxlength'), '60');
    await page.locator('[data-team-name]').fill('   ');
    await confirm(page).click();
    assert.equal(await page.locator('[data-team-error]').textContent(), 'Enter a valid name.');
    await page.waitForTimeout(100);
    assert.equal(creations().length, 0);
    await page.locator('[data-team-name]').pressSequentially('A');
    assert.equal(await page.locator('[data-team-error]').count(), 0);
  });

  for (const [refusal, want] of [
    ['Error: org_exists', 'This account already has a team.'],
    ['org_exists', 'This account already has a team.'],
    ['bogus', 'That did not work, try again.'],
    [{ status: 500 }, 'That did not work, try again.']
  ]) {
    test(`a refusal ${JSON.stringify(refusal)} reads "${want}" and keeps the dialog`, async () => {
      const page = await boot(() => Promise.reject(refusal));
      await page.locator('[data-team-name]').fill('Acme');
      await page.locator('[data-team-name]').press('Enter');
      await page.locator('[data-team-error]').waitFor();
      assert.equal(await page.locator('[data-team-error]').textContent(), want);
      assert.equal(await page.locator('[data-team-setup]').count(), 1);
    });
  }

  test('pressing twice makes one team with the trimmed name, then closes and opens the settings at the members', async () => {
    let answer;
    const page = await boot(() => new Promise((r) => (answer = r)));
    await page.locator('[data-team-name]').fill('  Acme Support  ');
    await confirm(page).click();
    await until(() => creations().length === 1, 'the creation');
    await confirm(page).click();
    await page.locator('[data-team-name]').press('Enter');
    answer({ id: 'org-1' });
    await page.locator('[data-team-setup]').waitFor({ state: 'detached' });
    assert.equal(creations().length, 1);
    assert.deepEqual(creations()[0].args, { method: 'POST', path: '/v1/org', body: { name: 'Acme Support' } });
    await until(() => lab.callsOf('plugin:webview|create_webview_window').length === 1, 'the settings window');
    const { label, url } = lab.callsOf('plugin:webview|create_webview_window')[0].args.options;
    assert.equal(label, 'settings');
    assert.match(url, /tab=members/);
  });
});
