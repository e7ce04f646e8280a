// The settings window against a scripted backend: when the window shows and how it closes, the
// section it opens on, the lock while someone is connected, and the sections' controls with the
// commands they send. Also the backdrop picker of the session view's vertical toolbar.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { launch, served } from './harness.mjs';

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
  // No page may reach anything but the page server, and nothing fails in the page.
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  await lab.close();
  lab = null;
});

const ONLINE = { kind: 'online', id: '123 456 789' };
const START = new Date('2026-03-02T10:00:00Z');
const NOW = START.getTime() + 60_000;
const EVIL = '<img src=x onerror="window.__pwned=1">';

const SETTINGS = {
  unattended: false,
  passwordOnly: false,
  micDevice: null,
  speakerDevice: 'Desk Speaker',
  acceptIncoming: true,
  allowCapture: true,
  allowPrivacy: false,
  sessionGlow: true,
  closeToTray: true,
  sendDiagnostics: true,
  ringOnRequest: true,
  callSounds: true,
  dialTones: true,
  sessionSounds: true,
  incomingTone: 'chime',
  outgoingTone: 'modem56k',
  soundVolume: 80,
  viewer: { quality: 'source', autoFps: true, fps: 30, toolbar: 'right', backdrop: 'blur', backdropStrength: 100, backdropTone: 45, showStats: true }
};

const never = () => new Promise(() => {});
const noTeam = () => Promise.reject('signed_out');

/**
 * The settings window on `tab` with the answers every test needs; `answers` replace or add some.
 * With `clock` the page's time stands still once it is loaded and moves only when told.
 */
async function boot({ answers = {}, tab = null, clock = false, storage = {}, userAgent = null, wait = true } = {}) {
  lab = await browser.lab();
  const defaults = {
    get_settings: () => structuredClone(SETTINGS),
    account_info: () => ({ signedIn: false }),
    get_autostart: () => false,
    audio_inputs: () => ['Quiet Mic'],
    audio_outputs: () => ['Desk Speaker'],
    team_call: noTeam,
    host_info: () => ({ id: '123 456 789', status: ONLINE, unsupported: null }),
    mic_test: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    'plugin:app|version': () => '2.1.0'
  };
  for (const cmd of ['set_viewer_defaults', 'set_unattended_password', 'set_password_only', 'set_accept_incoming', 'set_session_glow',
    'set_allow_capture', 'set_allow_privacy', 'set_autostart', 'set_close_to_tray', 'set_send_diagnostics', 'set_mic_device',
    'set_speaker_device', 'set_sound_volume', 'set_tone', 'set_sound', 'preview_tone', 'open_site_page', 'update_check', 'update_apply']) {
    defaults[cmd] = () => null;
  }
  for (const [cmd, handler] of Object.entries({ ...defaults, ...answers })) lab.on(cmd, handler);
  if (clock) await lab.context.clock.install({ time: START });
  if (Object.keys(storage).length || userAgent) {
    await lab.context.addInitScript(
      ([pairs, ua]) => {
        for (const [k, v] of Object.entries(pairs)) localStorage.setItem(k, v);
        if (ua) Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ua });
      },
      [storage, userAgent]
    );
  }
  const page = await lab.open('settings', tab ? `/settings?tab=${tab}` : '/settings');
  if (clock) await page.clock.pauseAt(NOW);
  if (wait) await page.locator('[data-settings]').waitFor();
  return page;
}

const lastArgs = (cmd) => lab.callsOf(cmd).at(-1)?.args;
const section = (page) => page.locator('[data-settings]').getAttribute('data-section');
const switchNamed = (page, name) => page.getByRole('switch', { name, exact: true });

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** Chooses `label` in the underlined drop-down named `name`. */
async function pick(page, name, label) {
  await page.getByRole('button', { name, exact: true }).click();
  await page.locator('[data-underline-list]').getByRole('option', { name: label, exact: true }).click();
  await page.locator('[data-underline-list]').waitFor({ state: 'detached' });
}

describe('the window', () => {
  test('a load that never answers shows the window at 10 s', async () => {
    const page = await boot({ clock: true, wait: false, answers: { get_settings: never } });
    // the page is up once the dialog asks for the settings
    await until(() => lab.callsOf('get_settings').length === 1, 'the load');
    await page.clock.runFor(9_990);
    assert.equal(lab.callsOf('plugin:window|show').length, 0);
    await page.clock.runFor(20);
    await until(() => lab.callsOf('plugin:window|show').length === 1, 'the window shown');
    await page.clock.runFor(20_000);
    assert.equal(lab.callsOf('plugin:window|show').length, 1);
  });

  test('a loaded dialog shows the window 30 ms later, once', async () => {
    const page = await boot({ clock: true });
    assert.equal(lab.callsOf('plugin:window|show').length, 0);
    await page.clock.runFor(30);
    await until(() => lab.callsOf('plugin:window|show').length === 1, 'the window shown');
    await page.clock.runFor(10_000);
    assert.equal(lab.callsOf('plugin:window|show').length, 1);
    assert.equal(await section(page), 'general');
  });

  for (const [name, org, want] of [
    ['a team tab falls back to general once there is no team', () => Promise.reject('signed_out'), 'general'],
    ['a team tab falls back for a plain member', () => ({ role: 'member' }), 'general'],
    ['a team tab stays for an admin', () => ({ role: 'admin' }), 'members']
  ]) {
    test(name, async () => {
      let answer;
      const lookup = new Promise((r) => (answer = r));
      const page = await boot({
        tab: 'members',
        answers: { team_call: ({ path }) => (path === '/v1/org' ? lookup.then(org) : lookup.then(() => ({ computers: [] }))) }
      });
      // kept while the lookup runs
      assert.equal(await section(page), 'members');
      assert.equal(await page.locator('[data-group="team"]').count(), 0);
      answer();
      await until(async () => (await section(page)) === want, want);
      assert.equal(await page.locator('[data-group="team"]').count(), want === 'members' ? 1 : 0);
      if (want === 'members') assert.equal(await page.locator('[data-nav="members"]').getAttribute('aria-current'), 'page');
    });
  }

  test('a tab outside the list opens general; a second open switches the tab', async () => {
    const page = await boot({ tab: 'bogus' });
    assert.equal(await section(page), 'general');
    await lab.emit('settings-show-tab', 'account', 'settings');
    await until(async () => (await section(page)) === 'account', 'account');
    await lab.emit('settings-show-tab', 'nonsense', 'settings');
    await page.waitForTimeout(100);
    assert.equal(await section(page), 'account');
  });

  test('closing stops the microphone test, tells the windows, hides, and destroys at 300 ms', async () => {
    const page = await boot({ clock: true });
    assert.deepEqual(lastArgs('mic_test'), { on: true });
    await lab.emit('close-requested', null, 'settings');
    await until(() => lab.callsOf('plugin:window|hide').length === 1, 'the window hidden');
    const order = lab.calls.map((c) => (c.cmd === 'plugin:event|emit' ? `emit ${c.args.event}` : c.cmd));
    const at = (name) => order.indexOf(name);
    assert.ok(at('emit settings-window-closed') > 0);
    assert.ok(lab.callsOf('mic_test').some((c) => c.args.on === false));
    assert.ok(order.findIndex((c, i) => c === 'mic_test' && lab.calls[i].args.on === false) < at('emit settings-window-closed'));
    assert.ok(at('emit settings-window-closed') < at('plugin:window|hide'));
    await page.clock.runFor(290);
    assert.equal(lab.callsOf('plugin:window|destroy').length, 0);
    await page.clock.runFor(20);
    await until(() => lab.callsOf('plugin:window|destroy').length === 1, 'the window destroyed');
  });
});

describe('lock and load', () => {
  test('a session locks every section and its end brings them back without a second load', async () => {
    const page = await boot({ tab: 'incoming' });
    await page.locator('[data-unattended]').waitFor();
    await lab.emit('host-status', { kind: 'inSession', id: '123 456 789', viewer: 'Ann', since: 0 });
    await page.locator('[data-locked]').waitFor();
    assert.equal(
      (await page.locator('[data-locked]').innerText()).trim(),
      'Someone is connected to this computer. Settings open again once they leave.'
    );
    assert.equal(await page.locator('[data-section-title]').count(), 0);
    await lab.emit('host-status', ONLINE);
    await page.locator('[data-unattended]').waitFor();
    assert.equal(await page.locator('[data-locked]').count(), 0);
    assert.equal(lab.callsOf('get_settings').length, 1);
  });

  for (const [name, answers, text] of [
    ['a failed load with an odd code', { get_settings: () => Promise.reject('constructor') }, 'Something went wrong'],
    ['a failed account read', { account_info: () => Promise.reject('x'.repeat(60)) }, 'Something went wrong'],
    ['a failed load with a known code', { get_settings: () => Promise.reject('timeout') }, 'The connection timed out']
  ]) {
    test(`${name} shows its text instead of the dialog, and the window`, async () => {
      const page = await boot({ answers, wait: false });
      await page.locator('[data-load-error]').waitFor();
      assert.equal((await page.locator('[data-load-error]').innerText()).trim(), text);
      assert.equal(await page.locator('[data-settings]').count(), 0);
      await until(() => lab.callsOf('plugin:window|show').length === 1, 'the window shown');
    });
  }
});

describe('unattended access', () => {
  async function form(page, password, repeat) {
    await page.locator('[data-password]').fill(password);
    await page.locator('[data-repeat]').fill(repeat);
  }

  for (const [password, repeat, rule] of [
    ['abc', 'abc', 'At least 4 characters'],
    ['abcd', 'abce', 'The passwords do not match'],
    ['😀😀', '😀😀', 'At least 4 characters'],
    ['😀😀😀😀', '😀😀😀😀', null],
    ['abcd', '', null]
  ]) {
    test(`"${password}" / "${repeat}": ${rule ?? 'no rule message'}`, async () => {
      const page = await boot({ tab: 'incoming' });
      await switchNamed(page, 'Unattended access').click();
      await form(page, password, repeat);
      const shown = await page.locator('[data-rule]').count();
      if (rule) assert.equal((await page.locator('[data-rule]').innerText()).trim(), rule);
      else assert.equal(shown, 0);
      assert.equal(await page.locator('[data-save-password]').isEnabled(), rule === null && repeat !== '');
    });
  }

  test('saving sets the password, shows "Saved" for 2 s and empties the fields', async () => {
    const page = await boot({ tab: 'incoming', clock: true });
    await switchNamed(page, 'Unattended access').click();
    await form(page, 'abcd', 'abcd');
    await page.locator('[data-save-password]').click();
    await page.locator('[data-password-set]').waitFor();
    assert.deepEqual(lastArgs('set_unattended_password'), { password: 'abcd' });
    assert.match(await page.locator('[data-password-set]').innerText(), /Password is set/);
    assert.equal(await page.locator('[data-saved]').innerText(), 'Saved');
    await page.clock.runFor(1_990);
    assert.equal(await page.locator('[data-saved]').count(), 1);
    await page.clock.runFor(20);
    await page.locator('[data-saved]').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Change password' }).click();
    assert.equal(await page.locator('[data-password]').inputValue(), '');
    assert.equal(await page.locator('[data-repeat]').inputValue(), '');
    // password-only is now possible
    assert.equal(await switchNamed(page, 'Only people who know the password can connect').isEnabled(), true);
  });

  test('switching off with a password set removes it; on again shows the empty form only', async () => {
    const page = await boot({ tab: 'incoming', answers: { get_settings: () => ({ ...SETTINGS, unattended: true }) } });
    await page.locator('[data-password-set]').waitFor();
    await switchNamed(page, 'Unattended access').click();
    await until(() => lab.callsOf('set_unattended_password').length === 1, 'the removal');
    assert.deepEqual(lastArgs('set_unattended_password'), { password: null });
    await page.locator('[data-password-form][inert]').waitFor();
    await switchNamed(page, 'Unattended access').click();
    await page.locator('[data-password-form]:not([inert])').waitFor();
    assert.equal(await page.locator('[data-password]').inputValue(), '');
    assert.equal(lab.callsOf('set_unattended_password').length, 1);
  });

  test('a refusal shows the error line and keeps the form', async () => {
    const page = await boot({ tab: 'incoming', answers: { set_unattended_password: () => Promise.reject('locked_in_session') } });
    await switchNamed(page, 'Unattended access').click();
    await form(page, 'abcd', 'abcd');
    await page.locator('[data-save-password]').click();
    await page.locator('[data-error-line]').waitFor();
    assert.equal((await page.locator('[data-error-line]').innerText()).trim(), 'Locked while someone is connected');
    assert.equal(await page.locator('[data-password]').inputValue(), 'abcd');
    assert.equal(await page.locator('[data-password-set]').count(), 0);
  });
});

describe('incoming access', () => {
  const DEPENDENT = ['Glow the screen edges during a session', 'Control', 'Take files', 'Administrator actions', 'Save screenshots and recordings'];

  test('incoming off disables the other switches and keeps their values', async () => {
    const page = await boot({ tab: 'incoming' });
    const before = {};
    for (const name of DEPENDENT) before[name] = await switchNamed(page, name).getAttribute('aria-checked');
    await switchNamed(page, 'Others can connect to this device').click();
    assert.deepEqual(lastArgs('set_accept_incoming'), { enabled: false });
    for (const name of DEPENDENT) {
      assert.equal(await switchNamed(page, name).isDisabled(), true, name);
      assert.equal(await switchNamed(page, name).getAttribute('aria-checked'), before[name], name);
    }
    // the host's status decides afterwards
    await lab.emit('host-status', ONLINE);
    await until(async () => (await switchNamed(page, 'Control').isEnabled()) === true, 'enabled again');
  });

  test('a permission switch rewrites the pre-ticked permissions', async () => {
    const page = await boot({ tab: 'incoming', storage: { 'tl.requestGrant': JSON.stringify({ admin: true, sound: false }) } });
    assert.equal(await switchNamed(page, 'Hear sound').getAttribute('aria-checked'), 'false');
    await switchNamed(page, 'Control').click();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tl.requestGrant')));
    assert.deepEqual(stored, { control: false, download: true, upload: true, sound: false, microphone: true, admin: true });
    await switchNamed(page, 'Save screenshots and recordings').click();
    assert.deepEqual(lastArgs('set_allow_capture'), { enabled: false });
  });

  test('a failed switch rolls back', async () => {
    const page = await boot({ tab: 'incoming', answers: { set_session_glow: () => Promise.reject('io') } });
    const glow = switchNamed(page, 'Glow the screen edges during a session');
    await glow.click();
    await until(() => lab.callsOf('set_session_glow').length === 1, 'the call');
    await until(async () => (await glow.getAttribute('aria-checked')) === 'true', 'rolled back');
  });

  for (const [name, userAgent, shown] of [
    ['no privacy row on this system', null, 0],
    ['the privacy row for a Windows web view', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 1]
  ]) {
    test(name, async () => {
      const page = await boot({ tab: 'incoming', userAgent });
      await page.locator('[data-incoming]').waitFor();
      assert.equal(await switchNamed(page, 'Allow privacy mode').count(), shown);
    });
  }
});

describe('sound', () => {
  test('the meter, a failed microphone test, the default speaker', async () => {
    const page = await boot({ tab: 'sound', answers: { mic_test: ({ on }) => (on ? Promise.reject('mic_unavailable') : null) } });
    await page.locator('[data-mic-failed]').waitFor();
    assert.match(await page.locator('[data-mic-failed]').innerText(), /This microphone cannot be opened/);
    await lab.emit('mic-level', 0.04);
    await until(async () => (await page.locator('[data-level-meter]').getAttribute('aria-valuenow')) === '4', 'the meter');
    assert.equal(await page.locator('[data-level-bar]').evaluate((e) => e.style.width), '20%');
    await page.locator('[data-speaker]').selectOption({ label: 'System default' });
    assert.deepEqual(lastArgs('set_speaker_device'), { device: null });
    await page.locator('[data-mic]').selectOption('Quiet Mic');
    assert.deepEqual(lastArgs('set_mic_device'), { device: 'Quiet Mic' });
    await page.locator('[data-mic-failed]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-level-meter]').getAttribute('aria-valuenow'), '0');
  });

  test('the volume is sent on release and the incoming tone plays at it; call sounds off disable the dial tones', async () => {
    const page = await boot({ tab: 'sound' });
    const slider = page.locator('[data-volume] input[type=range]');
    await slider.evaluate((e) => {
      e.value = '40';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForTimeout(100);
    assert.equal(lab.callsOf('set_sound_volume').length, 0);
    await slider.evaluate((e) => e.dispatchEvent(new Event('change', { bubbles: true })));
    await until(() => lab.callsOf('preview_tone').length === 1, 'the tone');
    assert.deepEqual(lastArgs('set_sound_volume'), { volume: 40 });
    assert.deepEqual(lastArgs('preview_tone'), { tone: 'chime', volume: 40 });
    const idx = (cmd) => lab.calls.findIndex((c) => c.cmd === cmd);
    assert.ok(idx('set_sound_volume') < idx('preview_tone'));

    await switchNamed(page, 'Ringback and connected sound when connecting').click();
    assert.deepEqual(lastArgs('set_sound'), { which: 'callSounds', enabled: false });
    assert.equal(await switchNamed(page, 'Dial the ID in keypad tones when connecting').isDisabled(), true);
    assert.equal(await page.locator('[data-tone="outgoing"]').isDisabled(), true);
    assert.equal(await page.locator('[data-tone="incoming"]').isEnabled(), true);
  });

  test('device names are shown as text', async () => {
    const page = await boot({ tab: 'sound', answers: { audio_inputs: () => [EVIL] } });
    assert.deepEqual(await page.locator('[data-mic] option').allTextContents(), ['System default', EVIL]);
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });
});

describe('general and about', () => {
  test('a failed autostart change says so and keeps the switch', async () => {
    const page = await boot({ answers: { set_autostart: () => Promise.reject('io') } });
    const sw = switchNamed(page, 'Start with the computer');
    await sw.click();
    await page.locator('[data-autostart-failed]').waitFor();
    assert.equal(await page.locator('[data-autostart-failed]').innerText(), 'Starting with the computer could not be changed.');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await switchNamed(page, 'Keep running in the tray when closed').click();
    assert.deepEqual(lastArgs('set_close_to_tray'), { enabled: false });
  });

  test('an available update, its version as text, and the site links', async () => {
    const page = await boot({ tab: 'about', answers: { update_state: () => ({ version: '2.2.0', action: 'install', installing: false }) } });
    await until(async () => (await page.locator('[data-update-status]').innerText()) === 'Version 2.2.0 is available', 'the update');
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await until(() => lab.callsOf('update_apply').length === 1, 'apply');
    await lab.emit('update-state', { version: EVIL, action: 'download', installing: false });
    await until(async () => (await page.locator('[data-update-status]').innerText()) === `Version ${EVIL} is available`, 'the odd version');
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal((await page.locator('[data-row="deviceId"] button').innerText()).trim(), '123-456-789');
    // The links open their pages once the program serves open_site_page; until then they ask nothing.
    for (const link of ['home', 'help', 'privacy', 'terms']) {
      await page.locator(`[data-link="${link}"]`).click();
      if (served('open_site_page')) assert.deepEqual(lastArgs('open_site_page'), { lang: 'en', page: link });
    }
    if (!served('open_site_page')) {
      // A call after the clicks: one that a click had made would have come first.
      await page.evaluate(() => window.__TESSALINE__.invoke('plugin:window|show', {}));
      assert.equal(lab.callsOf('open_site_page').length, 0);
    }
  });
});

describe('session defaults', () => {
  const sent = () => lastArgs('set_viewer_defaults').defaults;

  test('each change sends the whole record, keeping keys the page does not know', async () => {
    const viewer = { ...SETTINGS.viewer, autoFps: false, fps: 60, futureKey: { a: 1 }, backdrop: 'color', backdropColor: '#0F766E' };
    const page = await boot({ tab: 'connection', answers: { get_settings: () => ({ ...SETTINGS, viewer }) } });
    await pick(page, 'Frame rate', 'Automatic');
    assert.deepEqual(sent(), { ...viewer, autoFps: true, fps: 30 });
    await pick(page, 'Bitrate', 'Up to 2.5 Mbps');
    assert.equal(await page.getByRole('button', { name: 'Bitrate', exact: true }).innerText(), 'Up to 2.5 Mbps');
    assert.deepEqual(sent(), { ...viewer, autoFps: true, fps: 30, bitrateKbps: 2500 });
    // the stored colour in capitals is the teal swatch
    assert.equal(await page.getByRole('button', { name: '#0f766e' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('[data-custom-color]').getAttribute('aria-pressed'), 'false');
    await page.getByRole('button', { name: '#f26b5b' }).click();
    assert.deepEqual(sent(), { ...viewer, autoFps: true, fps: 30, bitrateKbps: 2500, backdrop: 'color', backdropColor: '#f26b5b' });
    await pick(page, 'Background', 'Blurred');
    assert.deepEqual(sent(), { ...viewer, autoFps: true, fps: 30, bitrateKbps: 2500, backdrop: 'blur', backdropColor: '#f26b5b' });
  });

  test('with the tools on the left, the blur strength saves on release only', async () => {
    const page = await boot({ tab: 'connection', answers: { get_settings: () => ({ ...SETTINGS, viewer: { ...SETTINGS.viewer, toolbar: 'top' } }) } });
    await page.getByRole('button', { name: 'Left', exact: true }).click();
    assert.equal(sent().toolbar, 'left');
    const calls = lab.callsOf('set_viewer_defaults').length;
    const slider = page.locator('[data-level="backdropStrength"] input[type=range]');
    await slider.evaluate((e) => {
      e.value = '35';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.locator('[data-level="backdropStrength"]', { hasText: '35%' }).waitFor();
    assert.equal(lab.callsOf('set_viewer_defaults').length, calls);
    await slider.evaluate((e) => e.dispatchEvent(new Event('change', { bubbles: true })));
    await until(() => lab.callsOf('set_viewer_defaults').length === calls + 1, 'the save');
    assert.equal(sent().backdropStrength, 35);
    assert.equal(sent().toolbar, 'left');
  });

  test('on a phone the screen mode reads "None" and picking Dynamic sends both flags', async () => {
    const viewer = { ...SETTINGS.viewer, responsive: null, phoneScale: false };
    const page = await boot({ tab: 'connection', storage: { 'tessaline.mobile': '1' }, answers: { get_settings: () => ({ ...SETTINGS, viewer }) } });
    assert.equal(await page.getByRole('radio', { name: /^None/ }).getAttribute('aria-checked'), 'true');
    await page.getByRole('radio', { name: /^Dynamic/ }).click();
    assert.deepEqual(sent(), { ...viewer, responsive: false, phoneScale: true });
    // phones have no general or incoming section, and no AI section
    assert.equal(await page.locator('[data-nav="general"], [data-nav="incoming"]').count(), 0);
    assert.equal(lab.callsOf('team_call').filter((c) => c.args.path === '/v1/ai/hours').length, 0);
  });
});

describe('AI analysis defaults', () => {
  test("the team's kind is shown, fixed, with the minimum length", async () => {
    const page = await boot({
      tab: 'connection',
      answers: { team_call: ({ path }) => (path === '/v1/ai/hours' ? { team: { kind: 'ultra', forced: true } } : noTeam()) }
    });
    await page.locator('[data-analysis]').waitFor();
    const kinds = page.locator('[data-analysis] [role=radio]');
    assert.deepEqual(await kinds.evaluateAll((els) => els.map((e) => [e.textContent.trim(), e.getAttribute('aria-checked'), e.disabled])), [
      ['Off', 'false', true],
      ['Analysis · every 5 s', 'false', true],
      ['Ultra · every second', 'true', true]
    ]);
    assert.equal(await page.locator('[data-team-forced]').innerText(), 'Set by your team');
    await page.getByRole('combobox', { name: 'Skip sessions shorter than' }).selectOption('10');
    assert.equal(lastArgs('set_viewer_defaults').defaults.analysisMinMinutes, 10);
  });

  test('without a team the own kind is chosen; a failed hours request hides the section', async () => {
    const page = await boot({ tab: 'connection', answers: { team_call: ({ path }) => (path === '/v1/ai/hours' ? {} : noTeam()) } });
    await page.locator('[data-analysis]').waitFor();
    assert.equal(await page.locator('[data-min-minutes]').count(), 0);
    await page.getByRole('radio', { name: 'Analysis · every 5 s' }).click();
    assert.equal(lastArgs('set_viewer_defaults').defaults.analysis, 'analiz');
    await page.locator('[data-min-minutes]').waitFor();
    assert.deepEqual(lab.errors, []);
    await lab.close();

    const failed = await boot({ tab: 'connection', answers: { team_call: () => Promise.reject('signed_out') } });
    await until(() => lab.callsOf('team_call').filter((c) => c.args.path === '/v1/ai/hours').length === 1, 'the hours asked');
    await failed.waitForTimeout(200);
    assert.equal(await failed.locator('[data-analysis]').count(), 0);
    assert.equal(await failed.locator('[data-session-defaults]').count(), 1);
  });
});

describe("the session view's vertical toolbar", () => {
  test('its backdrop picker sets the colour at once and the blur strength on release', async () => {
    lab = await browser.lab();
    let viewer = { toolbar: 'right', backdrop: 'blur', backdropStrength: 100, backdropTone: 45, showBackdrop: true, showStats: false };
    lab.on('get_settings', () => ({ viewer }));
    lab.on('set_viewer_defaults', ({ defaults }) => void (viewer = defaults));
    lab.on('recent_list', () => []);
    for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_printing', 'team_org']) lab.on(cmd, () => null);
    lab.on('viewer_video_keyframe', () => true);
    lab.on('plugin:window|set_title', () => null);
    lab.on('plugin:window|is_fullscreen', () => false);
    const page = await lab.open('main', '/');
    await page.setViewportSize({ width: 1200, height: 1400 });
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    lab.scriptSession([{ event: { kind: 'hello', hostName: 'Build box', os: 'linux', fingerprint: '', historyStarted: null } }, { answer: false }]);
    await page.evaluate((id) => window.__tlSession.connect(id, null, false), '123456789');
    const picker = page.locator('[data-vertical-toolbar] [data-control="backdrop"] [data-backdrop-picker]');
    await picker.waitFor();

    const slider = picker.locator('[data-level="backdropStrength"] input[type=range]');
    await slider.evaluate((e) => {
      e.value = '30';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await picker.locator('[data-level="backdropStrength"]', { hasText: '30%' }).waitFor();
    assert.equal(lab.callsOf('set_viewer_defaults').length, 0);
    await slider.evaluate((e) => e.dispatchEvent(new Event('change', { bubbles: true })));
    await until(() => lab.callsOf('set_viewer_defaults').length === 1, 'the strength saved');
    assert.equal(viewer.backdropStrength, 30);

    await pick(page, 'Background', 'Color');
    await until(() => viewer.backdrop === 'color', 'the kind saved');
    await picker.getByRole('button', { name: '#6f78c8' }).click();
    await until(() => viewer.backdropColor === '#6f78c8', 'the colour saved');
    assert.equal(await picker.getByRole('button', { name: '#6f78c8' }).getAttribute('aria-pressed'), 'true');
    assert.equal(viewer.backdropStrength, 30);
  });
});
