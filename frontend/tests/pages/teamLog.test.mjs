// The team tab of the history window (owners and admins) against a scripted team API, in the
// Europe/Berlin time zone: the log's rows with their reports, the filter's request, a broken
// chain, and the CSV and JSON downloads.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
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

const MAY_1 = Date.UTC(2024, 4, 1, 11, 7) / 1000;
const JAN_9 = Date.UTC(2024, 0, 9, 23, 30) / 1000;
const ORG = { role: 'admin', reportMode: 'optional', members: [{ account: 7, email: 'ana@example.com' }, { account: 9, email: 'bo@example.com' }] };

// The sessions of the CSV golden file (src/lib/history/fixtures/session-log.csv).
const SESSIONS = [
  {
    id: 1,
    email: 'ana@example.com',
    deviceName: 'Front desk',
    peerId: 123456789,
    peerName: '=1+2',
    started: MAY_1,
    ended: MAY_1 + 20,
    endReason: 'viewer_left',
    events: [
      { at: MAY_1 + 5, kind: 'file', detail: { name: 'Quote "final".pdf', size: 2048, sent: true } },
      { at: MAY_1 + 9, kind: 'sound', detail: { on: true } },
      { at: MAY_1 + 12, kind: 'manage', detail: { action: '-rm', ok: false } }
    ]
  },
  { id: 2, email: '@boss', deviceName: 'Lab', peerId: '987654321', peerName: 'He said "hi"', started: JAN_9, ended: JAN_9 + 3600, endReason: null }
];
const REPORT = { id: 5, chain: 'c', email: 'ana@example.com', peerId: '123456789', started: MAY_1, ended: MAY_1 + 20, problem: '**Printer** jam', actions: 'Reset', solved: true };

async function boot({ log = { sessions: SESSIONS, intact: true }, reports = () => ({ reports: [REPORT] }) } = {}) {
  lab = await browser.lab({ timezoneId: 'Europe/Berlin' });
  lab.on('history_list', () => []);
  lab.on('account_info', () => ({ signedIn: true, email: 'ana@example.com' }));
  lab.on('analysis_status', () => null);
  lab.on('team_call', ({ path }) => {
    if (path === '/v1/org') return { org: ORG };
    if (path === '/v1/team/reports') return reports();
    if (path.startsWith('/v1/team/log')) return log;
    return Promise.reject('not_found');
  });
  lab.saved = [];
  lab.on('save_text_download', ({ name, text }) => {
    lab.saved.push({ name, text });
    return `/home/ana/Downloads/${name}`;
  });
  lab.on('reveal_download', () => null);
  const page = await lab.open('history', '/history');
  await page.locator('[data-tab="team"]').click();
  return page;
}

const logPaths = () => lab.callsOf('team_call').map((c) => c.args.path).filter((p) => p.startsWith('/v1/team/log'));

describe('team session log', () => {
  test('rows with their reports; a 20 s session is 1 min; the CSV download equals the golden file', async () => {
    const page = await boot();
    await page.locator('[data-log-row="1"] [data-log-badge]').waitFor();
    assert.deepEqual(await page.locator('[data-log-badge]').allTextContents(), ['Report', 'No report']);
    assert.equal(await page.locator('[data-log-row="1"] [data-minutes]').textContent(), '1 min');
    assert.deepEqual(
      (await page.locator('[data-filter]').allTextContents()).map((s) => s.trim()),
      ['All', 'Report · 1', 'No report · 1']
    );
    await page.locator('[data-log-row="1"] button').first().click();
    assert.equal(await page.locator('[data-log-row="1"] [data-report-card] [data-problem]').innerHTML(), '<p><strong>Printer</strong> jam</p>');
    await page.locator('[data-export="csv"]').click();
    await page.locator('[data-saved]').waitFor();
    assert.equal(await page.locator('[data-saved]').textContent(), 'Downloaded: /home/ana/Downloads/tessaline-session-log.csv');
    assert.equal(lab.saved[0].name, 'tessaline-session-log.csv');
    assert.equal(lab.saved[0].text, readFileSync('src/lib/history/fixtures/session-log.csv', 'utf8'));
    assert.deepEqual(lab.callsOf('reveal_download').map((c) => c.args), [{ path: '/home/ana/Downloads/tessaline-session-log.csv' }]);

    // The report filter narrows the rows and what is downloaded.
    await page.locator('[data-filter="no"]').click();
    assert.equal(await page.locator('[data-log-row]').count(), 1);
    await page.locator('[data-export="json"]').click();
    while (lab.saved.length < 2) await page.evaluate(() => 0);
    assert.equal(lab.saved[1].name, 'tessaline-session-log.json');
    assert.equal(lab.saved[1].text, JSON.stringify([SESSIONS[1]], null, 2));
  });

  test('the filter sends the peer digits, local day bounds and the member; an empty peer sends no key', async () => {
    const page = await boot();
    await page.locator('[data-log-row="1"]').waitFor();
    assert.deepEqual(logPaths(), ['/v1/team/log']);
    await page.locator('[data-peer]').fill('123-456-789');
    await page.locator('[data-from]').fill('2024-05-01');
    await page.locator('[data-to]').fill('2024-05-02');
    await page.locator('[data-apply]').click();
    while (logPaths().length < 2) await page.evaluate(() => 0);
    const from = Date.UTC(2024, 3, 30, 22) / 1000;
    const to = Date.UTC(2024, 4, 2, 22) / 1000 - 1;
    assert.equal(logPaths()[1], `/v1/team/log?from=${from}&to=${to}&peer=123456789`);
    await page.locator('[data-peer]').fill('');
    await page.locator('[data-apply]').click();
    while (logPaths().length < 3) await page.evaluate(() => 0);
    assert.equal(logPaths()[2], `/v1/team/log?from=${from}&to=${to}`);
  });

  test('failing reports still show the log, every row without a report; a broken chain is said', async () => {
    const page = await boot({ log: { sessions: SESSIONS, intact: false }, reports: () => Promise.reject('server_error') });
    await page.locator('[data-log-row="2"]').waitFor();
    assert.deepEqual(await page.locator('[data-log-badge]').allTextContents(), ['No report', 'No report']);
    assert.equal(
      await page.locator('[data-broken]').textContent(),
      'The log chain does not check out: an entry may have been changed, or one in between removed.'
    );
  });

  test('an empty range disables the downloads', async () => {
    const page = await boot({ log: { sessions: [], intact: true } });
    await page.locator('[data-log-none]').waitFor();
    assert.equal(await page.locator('[data-export="csv"]').isDisabled(), true);
    assert.equal(await page.locator('[data-export="json"]').isDisabled(), true);
  });
});
