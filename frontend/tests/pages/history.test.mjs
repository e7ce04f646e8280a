// The history window against a scripted backend: which reports belong to which sessions, the
// list's pages and the "Awaiting report" filter, a running session, an entry's details
// (permissions, files, timeline, report card, analysis mark) and the team's error line. The
// page clock drives the running clock and the analysis polls.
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
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  await lab.close();
  lab = null;
});

const T = Date.UTC(2026, 2, 2, 10, 0, 0) / 1000;
const ME = 'me@example.com';
const ORG = { role: 'owner', reportMode: 'required', members: [{ account: 7, email: ME }] };
const EVIL = '<img src=x onerror="window.__pwned=1">';

function entry(id, over = {}) {
  return {
    id,
    direction: 'outgoing',
    peerId: 111111111,
    peerName: `Desk ${id}`,
    started: T - 3600 * id,
    ended: T - 3600 * id + 600,
    endReason: 'viewer_left',
    permissions: null,
    unattended: false,
    files: [],
    inputEvents: 0,
    foldersBrowsed: 0,
    sound: false,
    microphone: false,
    screenshots: 0,
    shared: false,
    shareTo: null,
    events: [],
    auditTo: null,
    audited: false,
    ...over
  };
}

const analysesPeer = (path) => new URLSearchParams(path.split('?')[1]).get('peer');

/**
 * The history window over `entries`, with a team (`org`, `reports`) or none, the signed-in
 * `email`, and the analyses per peer. `clock` stops the page's time at T once it is loaded; the
 * page is taken as loaded once its first row shows (with `rows`, and entries given).
 */
async function boot({ entries = [], org = null, reports = [], email = ME, analyses = {}, orgError = null, clock = false, viewport, rows = true } = {}) {
  lab = await browser.lab({ viewport });
  lab.entries = entries;
  lab.on('history_list', () => structuredClone(lab.entries));
  lab.on('history_remove', ({ id }) => {
    lab.entries = lab.entries.filter((e) => e.id !== id);
    void lab.emit('history-changed');
    return null;
  });
  lab.on('history_clear', () => {
    lab.entries = lab.entries.filter((e) => e.ended === null);
    void lab.emit('history-changed');
    return null;
  });
  lab.on('account_info', () => (email ? { signedIn: true, email } : { signedIn: false }));
  lab.on('analysis_status', () => null);
  lab.analyses = analyses;
  lab.on('team_call', ({ path }) => {
    if (path === '/v1/org') return orgError ? Promise.reject(orgError) : org ? { org } : Promise.reject('no_org');
    if (path === '/v1/team/reports') return { reports };
    if (path.startsWith('/v1/ai/analyses?peer=')) return { analyses: lab.analyses[analysesPeer(path)] ?? [] };
    return Promise.reject('not_found');
  });
  if (clock) await lab.context.clock.install({ time: (T - 60) * 1000 });
  const page = await lab.open('history', '/history');
  if (clock) await page.clock.pauseAt(T * 1000);
  await page.locator('[data-history]').waitFor();
  if (entries.length && rows) await page.locator('[data-entry]').first().waitFor();
  return page;
}

// A few round trips to the page: answers sent before them have been taken in (the page clock
// may stand still, so no timer or frame is waited for).
async function settle(page) {
  for (let i = 0; i < 3; ++i) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

/** Waits until `count()` reaches `n`, with round trips to the page between looks. */
async function until(page, count, n) {
  while (count() < n) await settle(page);
  return count();
}

const history = { skip: !served('history_list') && 'history_list is not served yet' };

describe('history window', () => {
  test('while history_list is not served the window asks for nothing and shows the empty list', { skip: served('history_list') }, async () => {
    const page = await boot({ entries: [entry(1)], rows: false });
    await page.getByText('Connections to and from this computer show up here.').waitFor();
    assert.equal(lab.callsOf('history_list').length, 0);
  });

  test('reports match by computer, e-mail and span with 90 s of slack; the filter shows the rest', history, async () => {
    const entries = [
      entry(1, { peerId: 111111111, started: T - 1000, ended: T - 400 }),
      entry(2, { peerId: 222222222, started: T - 5000, ended: T - 4000 }),
      entry(3, { peerId: 333333333, started: T - 9000, ended: T - 8000 }),
      entry(4, { direction: 'incoming', peerId: 444444444 })
    ];
    const reports = [
      { id: 1, chain: 'a', email: ME, peerId: '111111111', started: T - 2000, ended: T - 1090, problem: 'p', actions: 'a', solved: true },
      { id: 2, chain: 'b', email: ME, peerId: '222222222', started: T - 6000, ended: T - 5091, problem: 'p', actions: 'a' },
      { id: 3, chain: 'c', email: 'other@example.com', peerId: '333333333', started: T - 9000, ended: T - 8000, problem: 'p', actions: 'a' }
    ];
    const badges = async (page) => {
      const out = {};
      for (const id of [1, 2, 3, 4]) {
        const b = page.locator(`[data-entry="${id}"] [data-badge]`);
        out[id] = (await b.count()) ? await b.textContent() : null;
      }
      return out;
    };
    let page = await boot({ entries, org: ORG, reports });
    await page.locator('[data-entry="1"] [data-badge]').waitFor();
    assert.deepEqual(await badges(page), { 1: 'Report', 2: 'No report', 3: 'No report', 4: null });
    assert.equal((await page.locator('[data-waiting]').textContent()).trim(), 'Awaiting report · 2');
    await page.locator('[data-waiting]').click();
    assert.deepEqual(await page.locator('[data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry)), ['2', '3']);
    await lab.close();

    // Signed in with no e-mail: any technician's report counts.
    page = await boot({ entries, org: ORG, reports, email: null });
    await page.locator('[data-entry="3"] [data-badge]').waitFor();
    assert.deepEqual(await badges(page), { 1: 'Report', 2: 'No report', 3: 'Report', 4: null });
    await lab.close();

    // Every session reported: the filter shows that none waits.
    page = await boot({ entries: [entries[0], entries[3]], org: ORG, reports });
    await page.locator('[data-entry="1"] [data-badge]').waitFor();
    assert.equal((await page.locator('[data-waiting]').textContent()).trim(), 'Awaiting report');
    await page.locator('[data-waiting]').click();
    await page.getByText('No sessions are awaiting a report.').waitFor();
  });

  test('120 entries show 50, then 100, then all', history, async () => {
    const page = await boot({ entries: Array.from({ length: 120 }, (_, i) => entry(i + 1)) });
    assert.equal(await page.locator('[data-entry]').count(), 50);
    assert.equal(await page.locator('[data-more]').textContent(), 'Show 70 more');
    await page.locator('[data-more]').click();
    await page.locator('[data-entry="100"]').waitFor();
    assert.equal(await page.locator('[data-entry]').count(), 100);
    assert.equal(await page.locator('[data-more]').textContent(), 'Show 20 more');
    await page.locator('[data-more]').click();
    await page.locator('[data-entry="120"]').waitFor();
    assert.equal(await page.locator('[data-more]').count(), 0);
  });

  test('a running entry has no Remove, its clock moves each second, and Clear keeps it', history, async () => {
    const page = await boot({ entries: [entry(5, { started: T - 10, ended: null, endReason: null }), entry(6)], clock: true });
    const clockText = () => page.locator('[data-entry="5"] [data-running]').textContent();
    assert.equal(await clockText(), 'Running 00:10');
    await page.clock.runFor(3000);
    assert.equal(await clockText(), 'Running 00:13');
    await page.locator('[data-entry="5"]').click();
    assert.equal(await page.locator('[data-ended]').textContent(), 'Running');
    assert.equal(await page.locator('[data-remove]').count(), 0);

    await page.locator('[data-entry="6"]').click();
    await page.locator('[data-remove]').click();
    await page.locator('[data-entry="6"]').waitFor({ state: 'detached' });
    assert.deepEqual(lab.callsOf('history_remove').map((c) => c.args), [{ id: 6 }]);

    lab.entries.push(entry(7));
    await lab.emit('history-changed');
    await page.locator('[data-entry="7"]').waitFor();
    await page.locator('[data-clear]').click();
    await page.getByText('Every finished connection is removed from this list. Sessions running now stay.').waitFor();
    await page.locator('[data-confirm]').click();
    await page.locator('[data-entry="7"]').waitFor({ state: 'detached' });
    assert.equal(lab.callsOf('history_clear').length, 1);
    assert.deepEqual(await page.locator('[data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry)), ['5']);
  });

  test('details: permissions, files shown once, activities, timeline rows', history, async () => {
    const fileEvent = { at: T - 3600 + 30, kind: 'file', detail: { name: 'a.txt', size: 2048, sent: true } };
    const page = await boot({
      entries: [
        entry(1, { files: [{ name: 'a.txt', size: 2048, sent: true }], events: [fileEvent], inputEvents: 3, screenshots: 2 }),
        entry(2, {
          direction: 'incoming',
          unattended: true,
          permissions: { control: true, download: false, upload: true, sound: false, microphone: true, admin: false },
          files: [{ name: 'b.pdf', size: 1536, sent: true }],
          events: Array.from({ length: 7 }, (_, i) => ({ at: T - 7200 + 10 * (i + 1), kind: 'clipboard' }))
        })
      ]
    });
    await page.locator('[data-entry="1"]').click();
    const given = () => page.locator('[data-permissions] [data-perm]').evaluateAll((els) => els.map((e) => [e.dataset.perm, e.dataset.given ?? 'true', e.title]));
    assert.deepEqual(await given(), [
      ['view', 'true', 'View the screen'],
      ['control', 'true', 'Control'],
      ['download', 'true', 'Take files'],
      ['upload', 'true', 'Send files'],
      ['sound', 'true', 'Hear sound'],
      ['microphone', 'true', 'Talk'],
      ['admin', 'true', 'Administrator actions']
    ]);
    assert.equal(await page.locator('[data-files]').count(), 0);
    assert.deepEqual(await page.locator('[data-rows] [data-row]').evaluateAll((els) => els.map((e) => e.dataset.row)), ['start', 'file', 'end']);
    assert.match(await page.locator('[data-rows] [data-row="file"]').textContent(), /File · a\.txt · 2 KB · sent/);
    assert.equal(await page.locator('[data-total]').textContent(), 'In total: Used mouse and keyboard · Took 2 screenshot(s)');
    assert.equal(await page.locator('[data-how]').textContent(), 'The viewer left');

    await page.locator('[data-entry="2"]').click();
    assert.deepEqual((await given()).filter(([, g]) => g === 'false').map(([k, , title]) => [k, title]), [
      ['download', 'Take files · not given'],
      ['sound', 'Hear sound · not given'],
      ['admin', 'Administrator actions · not given']
    ]);
    assert.deepEqual(await page.locator('[data-file]').allTextContents().then((t) => t.map((s) => s.replace(/\s+/g, ' ').trim())), [
      'b.pdf 1.5 KB taken from this computer'
    ]);
    await page.getByText('Unattended password, nobody asked').waitFor();
    assert.equal(await page.locator('[data-total]').textContent(), 'In total: Only watched the screen');
    assert.equal(await page.locator('[data-rows] [data-row]').count(), 8);
    assert.equal(await page.locator('[data-rows-toggle]').textContent().then((s) => s.trim()), 'Show all (9)');
    await page.locator('[data-rows-toggle]').click();
    assert.equal(await page.locator('[data-rows] [data-row]').count(), 9);
    assert.equal(await page.locator('[data-rows-toggle]').textContent().then((s) => s.trim()), 'Show less');
  });

  test('team failures: signed_out shows no line, with or without "Error: "; not_admin shows its text', async () => {
    for (const [orgError, line] of [
      ['Error: signed_out', null],
      ['signed_out', null],
      ['Error: not_admin', 'Only the owner and admins can do this.'],
      ['teapot', 'That did not work, try again.']
    ]) {
      const page = await boot({ orgError });
      while (!lab.callsOf('team_call').some((c) => c.args.path === '/v1/org')) await settle(page);
      await settle(page);
      if (line) await page.locator('[data-team-error]').waitFor();
      assert.equal(await page.locator('[data-team-error]').count() ? (await page.locator('[data-team-error]').textContent()).trim() : null, line, orgError);
      await lab.close();
      lab = null;
    }
  });

  test('analysis marks: failed none, done a sparkle, busy a spinner; only busy peers are asked again every 5 s', history, async () => {
    const e = (id, peerId) => entry(id, { peerId, started: T - 3600 * id, ended: T - 3600 * id + 600 });
    const analysis = (id, state) => [{ id, started: T - 3600 * id - 100, created: T, kind: 'analiz', state }];
    const page = await boot({
      entries: [e(1, 111111111), e(2, 222222222), e(3, 333333333)],
      analyses: { 111111111: analysis(1, 'failed'), 222222222: analysis(2, 'done'), 333333333: analysis(3, 'running') },
      clock: true
    });
    await page.locator('[data-entry="3"] [data-ai="busy"]').waitFor();
    await page.locator('[data-entry="2"] [data-ai="done"]').waitFor();
    assert.equal(await page.locator('[data-entry="1"] [data-ai]').count(), 0);
    const asked = () => {
      const n = {};
      for (const c of lab.callsOf('team_call')) if (c.args.path.startsWith('/v1/ai/analyses?peer=')) n[analysesPeer(c.args.path)] = (n[analysesPeer(c.args.path)] ?? 0) + 1;
      return n;
    };
    assert.deepEqual(asked(), { 111111111: 1, 222222222: 1, 333333333: 1 });
    const busyAsks = () => asked()[333333333];
    await page.clock.runFor(5000);
    await until(page, busyAsks, 2);
    assert.deepEqual(asked(), { 111111111: 1, 222222222: 1, 333333333: 2 });
    lab.analyses[333333333] = analysis(3, 'done');
    await page.clock.runFor(5000);
    await until(page, busyAsks, 3);
    await page.locator('[data-entry="3"] [data-ai="done"]').waitFor();
    await page.clock.runFor(15000);
    await settle(page);
    assert.deepEqual(asked(), { 111111111: 1, 222222222: 1, 333333333: 3 });
  });

  test('names, files and report texts with markup stay characters; the report card shows its chain', history, async () => {
    const started = T - 3600;
    const chain = [
      { id: 11, chain: 'k', email: ME, peerId: '111111111', started: started - 9000, ended: started - 9000 + 30, problem: '' },
      { id: 12, chain: 'k', email: ME, peerId: '111111111', started: started - 5000, ended: started - 5000 + 600, problem: 'x', actions: 'y' },
      {
        id: 13,
        chain: 'k',
        email: ME,
        peerId: '111111111',
        started,
        ended: started + 59 * 60,
        problem: '<script>alert(1)</script>\n\n<img src=x onerror=alert(1)>\n\n[a](javascript:alert(1))',
        actions: '"\'&\n\n`<b>`\n\n> <i>q</i>',
        solved: false,
        outcome: 'partly',
        followup: true,
        followupNote: EVIL
      }
    ];
    const page = await boot({
      entries: [entry(1, { peerName: EVIL, started, ended: started + 59 * 60, files: [{ name: EVIL, size: 1, sent: false }] })],
      org: ORG,
      reports: chain
    });
    assert.equal(await page.locator('[data-entry="1"] [data-name]').textContent(), EVIL);
    await page.locator('[data-entry="1"]').click();
    const card = page.locator('[data-report-card]');
    await card.waitFor();
    assert.equal(await page.locator('[data-title]').textContent(), EVIL);
    assert.equal(await card.locator('script, img, a, b, i, iframe, svg').count(), 0);
    assert.deepEqual(await card.locator('[data-badge]').allTextContents(), ['Partly solved', 'Follow-up', '3 sessions · 70 min']);
    assert.equal(await card.locator('[data-problem]').innerHTML(), '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p><p>&lt;img src=x onerror=alert(1)&gt;</p><p>a (javascript:alert(1))</p>');
    assert.equal(await card.locator('[data-actions]').innerHTML(), '<p>"\'&amp;</p><p><code>&lt;b&gt;</code></p><blockquote>&lt;i&gt;q&lt;/i&gt;</blockquote>');
    assert.equal(await card.locator('[data-followup]').textContent(), EVIL);
    assert.equal(await page.locator('[data-file]').textContent().then((s) => s.includes(EVIL)), true);
    assert.equal(await page.locator('[data-history] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('"Write report" opens the report window with the entry as a cancelable target', history, async () => {
    const page = await boot({ entries: [entry(1, { endReason: null })], org: ORG });
    await page.locator('[data-entry="1"] [data-badge]').waitFor();
    await page.locator('[data-entry="1"]').click();
    assert.equal((await page.locator('[data-report-box]').textContent()).includes('Your team asks for a report on this session.'), true);
    await page.locator('[data-write]').click();
    while (!lab.windows.has('report')) await settle(page);
    const { options } = lab.callsOf('plugin:webview|create_webview_window')[0].args;
    assert.equal(options.title, 'Session report');
    const target = JSON.parse(new URLSearchParams(options.url.split('?')[1]).get('r'));
    assert.deepEqual(target, { peerId: '111111111', peerName: 'Desk 1', started: T - 3600, ended: T - 3000, endReason: 'viewer_left', cancelable: true });
    await lab.windows.get('report').locator('[data-report-form]').waitFor();
  });

  test('in a narrow window the list and the detail take turns', history, async () => {
    const page = await boot({ entries: [entry(1)], viewport: { width: 600, height: 600 } });
    assert.equal(await page.locator('[data-detail]').count(), 0);
    await page.locator('[data-entry="1"]').click();
    await page.locator('[data-entry-detail="1"]').waitFor();
    assert.equal(await page.locator('[data-list]').count(), 0);
    await page.locator('[data-back]').click();
    await page.locator('[data-entry="1"]').waitFor();
    assert.equal(await page.locator('[data-detail]').count(), 0);
  });
});
