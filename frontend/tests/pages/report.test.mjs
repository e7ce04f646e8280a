// The session report window against a scripted team API: which targets it takes, the rows of
// earlier sessions and what is selected at the start, tickets, loading a note from a file,
// sending, closing (a required report stays), and the AI analysis panel in it. Times are shown
// in the Europe/Berlin time zone.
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

const T = Date.UTC(2026, 2, 2, 9, 59, 56) / 1000;
const TARGET = { peerId: '123456789', peerName: 'Front desk', started: T, ended: T + 600, endReason: 'viewer_left', cancelable: true };
const EVIL = '<img src=x onerror="window.pwned=1">';
const url = (target) => `/report?r=${encodeURIComponent(typeof target === 'string' ? target : JSON.stringify(target))}`;

/**
 * The report window for `target`; `candidates` answers the candidates request (a function may
 * reject), `history` the history list, `analyses` the peer's analyses. `clock` installs the page
 * clock and stops it at T + 701 once the page is loaded.
 */
async function boot({ target = TARGET, candidates = { jira: false, servicenow: false, reports: [] }, history = [], analyses = [], status = null, clock = false, wait = true } = {}) {
  lab = await browser.lab({ timezoneId: 'Europe/Berlin' });
  lab.on('history_list', () => history);
  lab.on('analysis_status', () => status);
  lab.merged = [];
  lab.on('team_call', ({ method, path, body }) => {
    if (path.startsWith('/v1/team/reports/candidates?peer=')) return typeof candidates === 'function' ? candidates() : candidates;
    if (method === 'POST' && path === '/v1/team/reports/merge') {
      lab.merged.push(body);
      return lab.mergeAnswer ? lab.mergeAnswer() : { ok: true };
    }
    if (path.startsWith('/v1/ai/analyses?peer=')) return { analyses };
    if (path.startsWith('/v1/ai/analyses/')) return analyses.find((a) => path.endsWith(`/${a.id}`)) ?? Promise.reject('not_found');
    return Promise.reject('not_found');
  });
  if (clock) await lab.context.clock.install({ time: (T + 640) * 1000 });
  const page = await lab.open('report', url(target));
  if (clock) await page.clock.pauseAt((T + 701) * 1000);
  if (wait) await page.locator('[data-rows]').waitFor();
  return page;
}

const rounds = async (page) => {
  for (let i = 0; i < 3; ++i) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
};
const doneEvents = () => lab.callsOf('plugin:event|emit').filter((c) => c.args.event === 'report-done').length;
const windowCalls = (cmd) => lab.callsOf(`plugin:window|${cmd}`).length;

async function fillNotes(page) {
  await page.locator('[data-note="problem"]').fill('Printer jam');
  await page.locator('[data-note="actions"]').fill('Reset the *spooler*');
  await page.locator('[data-outcome="partly"]').click();
  await page.locator('[data-followup]').fill('Order toner');
}

describe('report window', () => {
  test('a malformed target shows nothing and asks for nothing', async () => {
    for (const target of [{ ...TARGET, peerId: '12345' }, { ...TARGET, started: 'x' }, '{"peerId": "123456789",']) {
      const page = await boot({ target, wait: false });
      await page.locator('[data-page="report"]').waitFor({ state: 'attached' });
      await rounds(page);
      assert.equal(await page.locator('[data-report-form]').count(), 0);
      assert.equal(lab.callsOf('team_call').length, 0);
      await lab.close();
      lab = null;
    }
  });

  test('sending: the merge body, then "report-done", hide, and destroy 300 ms later', async () => {
    const page = await boot({ clock: true });
    assert.deepEqual(await page.locator('[data-row-text]').allTextContents(), ['this session']);
    assert.equal(await page.locator('[data-send]').isDisabled(), true);
    await fillNotes(page);
    assert.equal(await page.locator('[data-send]').textContent(), 'Send report');
    await page.locator('[data-send]').click();
    while (windowCalls('hide') === 0) await rounds(page);
    assert.deepEqual(lab.merged, [
      {
        peerId: '123456789',
        peerName: 'Front desk',
        sessions: [{ started: T, ended: T + 600, endReason: 'viewer_left' }],
        notes: { problem: 'Printer jam', actions: 'Reset the *spooler*', outcome: 'partly', solved: false, followup: true, followupNote: 'Order toner' },
        issueKey: null
      }
    ]);
    assert.equal(doneEvents(), 1);
    await page.clock.runFor(299);
    await rounds(page);
    assert.equal(windowCalls('destroy'), 0);
    await page.clock.runFor(1);
    while (windowCalls('destroy') === 0) await rounds(page);
  });

  test('an error of the server stays on the form; signed_out closes', async () => {
    const page = await boot();
    await fillNotes(page);
    lab.mergeAnswer = () => Promise.reject('Error: already_reported');
    await page.locator('[data-send]').click();
    await page.locator('[data-error]').waitFor();
    assert.equal(await page.locator('[data-error]').textContent().then((s) => s.trim()), 'This session has a report already.');
    assert.equal(doneEvents(), 0);
    lab.mergeAnswer = () => Promise.reject('signed_out');
    await page.locator('[data-send]').click();
    while (windowCalls('hide') === 0) await rounds(page);
    assert.equal(doneEvents(), 1);
  });

  test('signed_out while loading ends the report at once', async () => {
    const page = await boot({ candidates: () => Promise.reject('Error: signed_out'), wait: false });
    while (windowCalls('hide') === 0) await rounds(page);
    assert.equal(doneEvents(), 1);
  });

  test('a failed load offers "Try again"', async () => {
    let fail = true;
    const page = await boot({ candidates: () => (fail ? Promise.reject('server_error') : { reports: [] }), wait: false });
    await page.locator('[data-load-failed]').waitFor();
    assert.equal(await page.locator('[data-send]').isDisabled(), true);
    fail = false;
    await page.locator('[data-retry]').click();
    await page.locator('[data-rows]').waitFor();
  });

  test('closing: a required report stays open; a cancelable one closes with "report-done"', async () => {
    let page = await boot({ target: { ...TARGET, cancelable: false } });
    assert.equal(await page.locator('[data-skip]').count(), 0);
    assert.equal(await page.locator('[data-mode]').textContent(), 'Your team asks for a report after every session.');
    await lab.emit('close-requested', null, 'report');
    await rounds(page);
    assert.deepEqual([doneEvents(), windowCalls('hide'), windowCalls('destroy')], [0, 0, 0]);
    await lab.close();

    page = await boot({ clock: true });
    await lab.emit('close-requested', null, 'report');
    while (windowCalls('hide') === 0) await rounds(page);
    assert.equal(doneEvents(), 1);
    await page.clock.runFor(300);
    while (windowCalls('destroy') === 0) await rounds(page);
  });

  test('earlier sessions: a dropped one 4 min before is selected, a normal end is not; chains merge; texts with markup stay text', async () => {
    const reports = [
      { started: T - 3600, ended: T - 3000, endReason: 'viewer_left', chain: 'a', problem: `**Old** ${EVIL}` },
      { started: T - 2400, ended: T - 2000, endReason: 'viewer_left', chain: 'a', problem: '' },
      { started: T - 900, ended: T - 240, endReason: 'connection_lost', chain: 'b', problem: '' }
    ];
    let page = await boot({ candidates: { reports } });
    const rows = () => page.locator('[data-row]').evaluateAll((els) => els.map((e) => [e.dataset.row, e.querySelector('input').checked, e.querySelector('[data-row-text]').textContent]));
    assert.deepEqual(await rows(), [
      ['2', true, 'this session'],
      ['1', true, 'The connection dropped'],
      ['0', false, `Old ${EVIL}`]
    ]);
    assert.equal(await page.locator('[data-row="0"]').textContent().then((s) => s.includes('2 merged')), true);
    assert.equal(await page.locator('[data-report-form] img').count(), 0);
    assert.match(await page.locator('[data-summary]').textContent(), /^2 sessions · \S.* 10:44 AM – 11:09 AM · 21 min in total$/);
    assert.equal(await page.locator('[data-send]').textContent(), 'Merge and send');
    // Nothing typed, the target cancelable: merging without notes is allowed.
    assert.equal(await page.locator('[data-merge-only]').isDisabled(), false);
    await page.locator('[data-row="0"] input').check();
    await page.locator('[data-existing]').waitFor();
    assert.equal(await page.locator('[data-existing] p').textContent(), `Old ${EVIL}`);
    await page.locator('[data-merge-only]').click();
    while (lab.merged.length === 0) await rounds(page);
    assert.deepEqual(lab.merged[0].sessions.map((s) => s.started), [T - 3600, T - 2400, T - 900, T]);
    assert.equal(lab.merged[0].notes, null);
    await lab.close();

    // A normal end 4 minutes before: only this session.
    page = await boot({ candidates: { reports: [{ ...reports[2], endReason: 'viewer_left' }] } });
    assert.deepEqual((await rows()).map(([, on]) => on), [true, false]);
    assert.equal(await page.locator('[data-all]').isChecked(), false);
  });

  test('sessions from the history: over 7 days old are absent, this session is not added twice', { skip: !served('history_list') && 'history_list is not served yet' }, async () => {
    const h = (started, ended, over = {}) => ({ id: started, direction: 'outgoing', peerId: 123456789, started, ended, endReason: 'viewer_left', ...over });
    const history = [
      h(T, T + 600),
      h(T - 1000, T - 240, { endReason: 'connection_lost' }),
      h(T - 604_800 - 1000, T - 604_800 - 100),
      h(T - 2000, T - 1900, { peerId: 987654321 }),
      h(T - 3000, T - 2900, { direction: 'incoming' }),
      h(T - 4000, null)
    ];
    const page = await boot({ history, clock: true });
    assert.deepEqual(await page.locator('[data-row]').evaluateAll((els) => els.map((e) => [e.dataset.row, e.querySelector('input').checked])), [
      ['1', true],
      ['0', true]
    ]);
  });

  test('tickets: sup-12 with Jira is sent as SUP-12; INC12 with ServiceNow only is invalid', async () => {
    let page = await boot({ candidates: { jira: true, servicenow: false, reports: [] } });
    assert.equal(await page.locator('label[for="report-ticket"]').textContent(), 'Jira issue (optional)');
    assert.equal(await page.locator('[data-ticket]').getAttribute('placeholder'), 'SUP-123');
    await fillNotes(page);
    await page.locator('[data-ticket]').fill('sup-12');
    assert.equal(await page.locator('[data-ticket]').getAttribute('aria-invalid'), 'false');
    await page.locator('[data-send]').click();
    while (lab.merged.length === 0) await rounds(page);
    assert.equal(lab.merged[0].issueKey, 'SUP-12');
    await lab.close();

    page = await boot({ candidates: { jira: false, servicenow: true, reports: [] } });
    assert.equal(await page.locator('label[for="report-ticket"]').textContent(), 'ServiceNow ticket (optional)');
    await fillNotes(page);
    await page.locator('[data-ticket]').fill('INC12');
    assert.equal(await page.locator('[data-ticket]').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.locator('[data-send]').isDisabled(), true);
    await page.locator('[data-ticket]').fill('INC0012345');
    assert.equal(await page.locator('[data-send]').isDisabled(), false);
  });

  test('a 3000-character file into a field of 1500 is refused, naming 4,000', async () => {
    const page = await boot();
    await page.locator('[data-note="problem"]').fill('p'.repeat(1500));
    const chooser = page.waitForEvent('filechooser');
    await page.locator('[data-load="problem"]').click();
    await (await chooser).setFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('f'.repeat(3000)) });
    await page.locator('[data-error]').waitFor();
    assert.equal(await page.locator('[data-error]').textContent().then((s) => s.trim()), 'The file is too long; a note can be at most 4,000 characters.');
    assert.equal(await page.locator('[data-note="problem"]').inputValue(), 'p'.repeat(1500));

    const again = page.waitForEvent('filechooser');
    await page.locator('[data-load="actions"]').click();
    await (await again).setFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('\r\n line one\r\nline two\r') });
    await page.waitForFunction(() => document.querySelector('[data-note="actions"]').value !== '');
    assert.equal(await page.locator('[data-note="actions"]').inputValue(), 'line one\nline two');
    assert.equal(await page.locator('[data-error]').count(), 0);
  });
});

describe('analysis panel', () => {
  const result = {
    summary: 'Printer\nfixed',
    field: 'Printing',
    problem: 'Jam',
    actions: 'Cleared',
    outcome: 'solved',
    steps: [
      { t: 'x', text: 'opened' },
      { t: '0:05', text: 'looked' },
      { t: '1:10', text: 'fixed' },
      { t: 'later', text: 'checked' }
    ],
    notes: [{ t: '0:30', text: EVIL }]
  };

  test('an analysis from 120 s before the start matches, 121 s or after the end does not', async () => {
    for (const [started, shown] of [
      [T - 120, true],
      [T - 121, false],
      [T + 601, false]
    ]) {
      const page = await boot({ analyses: [{ id: 4, started, created: T + 700, kind: 'analiz', state: 'running' }] });
      while (!lab.callsOf('team_call').some((c) => c.args.path.startsWith('/v1/ai/analyses?peer='))) await rounds(page);
      await rounds(page);
      if (shown) await page.locator('[data-analysis-panel="running"]').waitFor();
      assert.equal(await page.locator('[data-analysis-panel]').count(), shown ? 1 : 0, String(T - started));
      await lab.close();
      lab = null;
    }
  });

  test('a done result: its steps on the clock of the base, notes as text, "Use in report" fills three fields', async () => {
    const page = await boot({ analyses: [{ id: 4, started: T, created: T + 700, kind: 'analiz', state: 'done', result }] });
    await page.locator('[data-analysis-panel="done"]').waitFor();
    assert.equal(await page.locator('[data-analysis-kind]').textContent(), 'Analysis · every 5 s · Printing');
    assert.deepEqual(
      await page.locator('[data-step]').evaluateAll((els) => els.map((e) => [...e.querySelectorAll('span span')].slice(0, 2).map((s) => s.textContent).concat(e.lastElementChild.textContent))),
      [
        ['10:59 AM', 'x', 'opened'],
        ['11:00 AM', '0:05', 'looked'],
        ['11:01 AM', '1:10', 'fixed'],
        ['11:01 AM', 'later', 'checked']
      ]
    );
    assert.equal(await page.locator('[data-analysis-notes] li').textContent(), `0:30 ${EVIL}`);
    assert.equal(await page.locator('[data-analysis-panel] img').count(), 0);
    await page.locator('[data-analysis-apply]').click();
    assert.equal(await page.locator('[data-note="problem"]').inputValue(), 'Jam');
    assert.equal(await page.locator('[data-note="actions"]').inputValue(), 'Cleared');
    assert.equal(await page.locator('[data-outcome="solved"]').getAttribute('aria-checked'), 'true');
  });

  const local = { skip: !served('analysis_status') && 'analysis_status is not served yet' };

  test('local "running" with a server record "done" shows the result', local, async () => {
    const status = { peerId: 123456789, state: 'running', id: 4, error: null, started: T, ended: T + 600, kind: 'ultra' };
    const page = await boot({ status, analyses: [{ id: 4, started: T, created: T + 700, kind: 'ultra', state: 'done', result }] });
    await page.locator('[data-analysis-panel="done"]').waitFor();
    assert.ok(lab.callsOf('team_call').some((c) => c.args.path === '/v1/ai/analyses/4'));
  });

  test('local "uploading" without an id shows "Uploading for analysis…" and asks the server nothing', local, async () => {
    const status = { peerId: 123456789, state: 'uploading', id: null, error: null, started: T, ended: T + 600, kind: 'ultra' };
    const page = await boot({ status });
    await page.locator('[data-analysis-panel="uploading"]').waitFor();
    assert.equal(await page.locator('[data-analysis-state]').textContent(), 'Uploading for analysis…');
    assert.equal(lab.callsOf('team_call').filter((c) => c.args.path.startsWith('/v1/ai/')).length, 0);
  });
});
