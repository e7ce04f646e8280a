// The team's recording policy and storage in the settings window, and the recordings window's
// list, against a small scripted team server behind `team_call` and `open_team_link`.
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
  assert.equal(await Promise.all([...lab.windows.values()].map((p) => p.evaluate(() => window.__pwned ?? null))).then((v) => v.some(Boolean)), false);
  await lab.close();
});

const EVIL = '<img src=x onerror="window.__pwned=1">';
const GIB = 1024 ** 3;

/** A team server holding a recording config and list; `hook(args)` may answer (or throw) first. */
function teamServer({ config = {}, recordings = [] } = {}) {
  const s = {
    org: { name: 'Acme team', role: 'owner', members: [{ account: 1, email: 'owner@example.com', role: 'owner', mfa: true }], invites: [] },
    config: { policy: 'optional', storage: null, hasSecret: false, hosted: null, ...config },
    recordings,
    hook: null
  };
  s.handle = async (args) => {
    if (s.hook) {
      const r = await s.hook(args);
      if (r !== undefined) return r;
    }
    const { method, path, body } = args;
    if (method === 'GET' && path === '/v1/org') return { org: structuredClone(s.org) };
    if (method === 'GET' && path === '/v1/team/book') return { entries: [], canManage: true, folders: [], access: {} };
    if (method === 'GET' && path === '/v1/team/custom-roles') return { roles: [] };
    if (method === 'GET' && path === '/v1/team/recording') return structuredClone(s.config);
    if (method === 'GET' && path === '/v1/team/recordings') return { recordings: structuredClone(s.recordings) };
    if (method === 'POST' && path === '/v1/team/recording/policy') {
      s.config.policy = body.policy;
      return null;
    }
    if (method === 'POST' && path === '/v1/team/recording/storage') {
      s.config.storage = body.storage;
      if (body.secret) s.config.hasSecret = true;
      return null;
    }
    throw 'not_found';
  };
  return s;
}

async function settings(server) {
  const answers = {
    get_settings: () => ({ viewer: {} }),
    account_info: () => ({ signedIn: true }),
    get_autostart: () => false,
    audio_inputs: () => [],
    audio_outputs: () => [],
    host_info: () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }),
    mic_test: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    'plugin:app|version': () => '2.1.0',
    team_call: (args) => server.handle(args)
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  const page = await lab.open('settings', '/settings?tab=recordings');
  await page.locator('[data-team-recordings="settings"] [data-recording-policy]').waitFor();
  return page;
}

async function recordingsWindow(server) {
  lab.on('team_call', (args) => server.handle(args));
  lab.on('open_team_link', () => null);
  const page = await lab.open('recordings', '/recordings');
  await page.locator('[data-team-recordings="list"] [data-recording-list]').waitFor();
  return page;
}

const teamCalls = (method, path) => lab.callsOf('team_call').filter((c) => c.args.method === method && c.args.path === path);
const waitFor = async (f, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!(await f())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
};

describe('team recording settings', () => {
  test('a policy button posts the policy; a kind choice saves nothing; Save sends the kind’s fields', async () => {
    const server = teamServer({ config: { storage: { kind: 's3', bucket: 'old', region: 'eu-west-1', pathStyle: true, accessKey: 'AKOLD' }, hasSecret: true } });
    const page = await settings(server);
    const form = page.locator('[data-recording-storage]');
    assert.equal(await page.locator('[data-policy="optional"]').getAttribute('aria-pressed'), 'true');
    assert.equal(await form.locator('[data-field="bucket"]').inputValue(), 'old');
    assert.equal(await form.locator('[data-field="secret"]').getAttribute('placeholder'), 'Saved, leave empty to keep it');
    assert.equal(await form.getByRole('switch', { name: 'Path-style addresses (MinIO, Ceph)' }).getAttribute('aria-checked'), 'true');

    await page.locator('[data-policy="required"]').click();
    await page.locator('[data-policy="required"][aria-pressed="true"]').waitFor();
    assert.deepEqual(teamCalls('POST', '/v1/team/recording/policy').map((c) => c.args.body), [{ policy: 'required' }]);

    // Choosing kinds saves nothing.
    for (const kind of ['azure', 'smb', 'none', 's3']) await form.locator(`[data-kind="${kind}"]`).click();
    assert.equal(teamCalls('POST', '/v1/team/recording/storage').length, 0);

    // s3 with an empty secret: the stored secret is kept (no "secret" key).
    await form.locator('[data-field="bucket"]').fill('recordings');
    await form.getByRole('switch', { name: 'Path-style addresses (MinIO, Ceph)' }).click();
    await form.locator('[data-save]').click();
    await page.locator('[data-notice]', { hasText: 'Saved and tested.' }).waitFor();
    assert.deepEqual(teamCalls('POST', '/v1/team/recording/storage').at(-1).args.body, {
      storage: { kind: 's3', endpoint: '', region: 'eu-west-1', bucket: 'recordings', prefix: '', pathStyle: false, accessKey: 'AKOLD' }
    });

    // azure with a secret: sent trimmed, then the field is emptied.
    await form.locator('[data-kind="azure"]').click();
    await form.locator('[data-field="account"]').fill('acme');
    await form.locator('[data-field="container"]').fill('rec');
    await form.locator('[data-field="secret"]').fill('  k3y  ');
    await form.locator('[data-save]').click();
    await waitFor(() => teamCalls('POST', '/v1/team/recording/storage').length === 2);
    assert.deepEqual(teamCalls('POST', '/v1/team/recording/storage').at(-1).args.body, {
      storage: { kind: 'azure', account: 'acme', container: 'rec', prefix: '' },
      secret: 'k3y'
    });
    await waitFor(async () => (await form.locator('[data-field="secret"]').inputValue()) === '');

    // "none" takes the storage away.
    await form.locator('[data-kind="none"]').click();
    await form.locator('[data-save]').click();
    await waitFor(() => teamCalls('POST', '/v1/team/recording/storage').length === 3);
    assert.deepEqual(teamCalls('POST', '/v1/team/recording/storage').at(-1).args.body, { storage: null });
    await form.getByText("Recordings stay only on the technician's computer.").waitFor();
  });

  test('errors: this form’s texts, then the integrations’ texts, then the general one; markup stays text', async () => {
    const server = teamServer({ config: { storage: { kind: 's3', bucket: EVIL, prefix: EVIL, accessKey: 'AK' } } });
    const page = await settings(server);
    assert.equal(await page.locator('[data-field="bucket"]').inputValue(), EVIL);
    const error = page.locator('[data-team-error]');
    for (const [code, text] of [
      ['storage_denied', 'The storage refused access. Check the keys and permissions.'],
      ['private_address', 'That address points to a private network.'],
      ['bogus', 'That did not work, try again.'],
      [EVIL, 'That did not work, try again.']
    ]) {
      server.hook = ({ method }) => {
        if (method === 'POST') throw code;
      };
      await page.locator('[data-save]').click();
      await error.waitFor();
      assert.equal(await error.innerText(), text);
      server.hook = null;
    }
    assert.equal(await page.locator('[data-team-recordings] img').count(), 0);
  });

  test('hosted storage: its name, hint and usage', async () => {
    const server = teamServer({ config: { hosted: { usedBytes: 1.5 * GIB, quotaBytes: 6 * GIB, days: 30 } } });
    const page = await settings(server);
    assert.equal(await page.locator('[data-kind="none"]').innerText(), 'Tessaline storage');
    assert.equal(await page.locator('[data-hosted-usage]').innerText(), '1.5 GB of 6.0 GB used · kept 30 days');
    assert.match(await page.locator('[data-hosted-bar]').getAttribute('style'), /width: 25%/);
  });
});

describe('recordings window', () => {
  const rows = () => [
    { id: 42, state: 'done', started: 1_780_000_000, email: 'tech@example.com', peerName: 'Front desk', peerId: 123456789, size: 1.5 * GIB, error: null, location: 's3://acme/rec/42.mp4', kind: 's3' },
    { id: 43, state: 'failed', started: 1_780_000_100, email: EVIL, peerName: '', peerId: 987654321, size: 300 * 1024, error: EVIL, location: '', kind: 's3' },
    { id: 44, state: 'expired', started: 1_780_000_200, email: 'tech@example.com', peerName: EVIL, peerId: 111222333, size: 5 * 1024 ** 2, error: null, location: 'x', kind: 'azure' },
    { id: 45, state: 'uploading', started: 1_780_000_300, email: 'tech@example.com', peerName: 'Lab', peerId: 444555666, size: 0, error: null, location: '\\\\nas\\rec\\45.mp4', kind: 'smb' }
  ];

  test('rows: sizes, peers, states; Watch opens the done S3 recording; markup stays text', async () => {
    const server = teamServer({ recordings: rows() });
    const page = await recordingsWindow(server);
    const row = (id) => page.locator(`[data-recording="${id}"]`);
    assert.equal(await row(42).locator('[data-size]').innerText(), '1.5 GB');
    assert.equal(await row(43).locator('[data-size]').innerText(), '1 MB');
    assert.equal(await row(42).locator('[data-peer-name]').innerText(), 'Front desk');
    assert.equal(await row(43).locator('[data-peer-name]').innerText(), '987-654-321');
    assert.equal(await row(43).locator('[data-peer-id]').innerText(), '987-654-321');
    assert.equal(await row(43).locator('[data-where]').innerText(), EVIL);
    assert.equal(await row(43).locator('[data-email]').innerText(), EVIL);
    assert.equal(await row(44).locator('[data-peer-name]').innerText(), EVIL);
    assert.equal(await row(44).locator('[data-where]').innerText(), 'Deleted from storage');
    assert.equal(await row(45).locator('[data-where]').innerText(), '\\\\nas\\rec\\45.mp4');
    assert.deepEqual(await page.$$eval('[data-watch]', (els) => els.map((e) => e.closest('[data-recording]').dataset.recording)), ['42']);
    assert.equal(await page.locator('[data-recording-policy]').count(), 0);
    assert.equal(await page.locator('img').count(), 0);

    await row(42).locator('[data-watch]').click();
    await waitFor(() => lab.callsOf('open_team_link').length === 1);
    assert.deepEqual(lab.callsOf('open_team_link')[0].args, { method: 'GET', path: '/v1/team/recordings/42/watch', body: null });
  });

  test('an empty list, and a failed load shown as text', async () => {
    const server = teamServer();
    const page = await recordingsWindow(server);
    await page.getByText('No recordings yet.').waitFor();
    lab.on('team_call', () => {
      throw 'not_uploaded';
    });
    await page.locator('[data-team-recordings]').waitFor();
    const again = await lab.open('recordings-2', '/recordings');
    await again.locator('[data-team-error]', { hasText: 'The recording is not uploaded yet.' }).waitFor();
  });
});
