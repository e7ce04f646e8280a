// Input and files of the session view against a scripted backend session: the paste shortcut
// with files on the clipboard, files dropped on the window, the clipboard files pill and the
// session files panel. Pictures are real H.264 frames decoded by chromium.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { clip, pullRecords, videoConfigEvent } from '../fixtures/videoClips.mjs';
import { launch } from './harness.mjs';

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const ALL = { control: true, download: true, upload: true, sound: true, microphone: true, admin: true };
const HELLO = { kind: 'hello', hostName: 'Office', os: 'windows', fingerprint: '', historyStarted: null };
const rights = (permissions) => ({ kind: 'permissions', permissions: { ...ALL, ...permissions } });
const MiB = 1024 * 1024;
const info = (over = {}) => ({ count: 0, totalBytes: 0, skippedDirs: false, tooMany: false, needsConfirm: false, maxFiles: 100, ...over });

function backend() {
  lab.on('get_settings', () => ({ viewer: { toolbar: 'right' } }));
  lab.on('set_viewer_defaults', () => null);
  lab.on('recent_list', () => []);
  for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'reveal_download', 'team_org', 'viewer_list_dir', 'viewer_clipboard_files_cancel']) {
    lab.on(cmd, () => null);
  }
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  lab.on('plugin:window|set_title', () => null);
  lab.on('plugin:window|set_fullscreen', () => null);
  lab.on('plugin:window|is_fullscreen', () => false);
  lab.on('viewer_upload', ({ paths }) => paths.map((_, i) => i + 1));
}

async function session(events) {
  const page = await lab.open('main', '/');
  await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
  lab.scriptSession([...events.map((event) => ({ event })), { answer: false }]);
  await page.evaluate(() => window.__tlSession.connect('123456789', null, false));
  await page.locator('[data-session-view]').waitFor();
  return page;
}

let seq = 1;
async function picture(page) {
  const c = clip('blue320');
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, seq)));
  seq += c.frames.length;
  await page.locator('[data-picture-area][data-picture]').waitFor();
}

/** The sent input, short: "Control↓", "Left↑", "move 0.5,0.5". */
const sent = () =>
  lab.callsOf('viewer_input').map(({ args: { event: e } }) => {
    if (e.Key) return `${e.Key.key}${e.Key.down ? '↓' : '↑'}`;
    if (e.PointerButton) return `${e.PointerButton.button}${e.PointerButton.down ? '↓' : '↑'}`;
    if (e.PointerMove) return `move ${e.PointerMove.x.toFixed(2)},${e.PointerMove.y.toFixed(2)}`;
    return JSON.stringify(e);
  });

/** The "v" events of the sent input, a key-down with the modifiers held towards the host then. */
function withHeld(events) {
  const held = new Set();
  const out = [];
  for (const e of events) {
    const [key, dir] = [e.slice(0, -1), e.slice(-1)];
    if (key === 'v') out.push(dir === '↓' ? `v↓ with ${[...held].join('+')}` : 'v↑');
    else if (dir === '↓') held.add(key);
    else held.delete(key);
  }
  return out;
}

async function pressPaste(page) {
  await page.locator('[data-picture-box]').focus();
  await page.keyboard.press('Control+v');
}

describe('session input and files', () => {
  beforeEach(async () => {
    lab = await browser.lab();
    backend();
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('the paste shortcut with text, many files, folders only and without the upload right', async () => {
    // the physical Control goes to the host as it is; a plain paste adds a "v" with Control held
    // (the Control key may be up again before the clipboard was looked at, then it goes down anew)
    const nothing = [];
    const paste = ['v↓ with Control', 'v↑'];
    const rows = [
      { name: 'text only', rights: {}, inspect: info(), input: paste, notice: null },
      { name: '150 files', rights: {}, inspect: info({ count: 150, tooMany: true }), input: nothing, notice: 'Too many files to paste. Copy up to 100 at a time.' },
      { name: 'folders only', rights: {}, inspect: info({ skippedDirs: true }), input: nothing, notice: 'Folders are not sent, only files.' },
      {
        name: 'no upload right',
        rights: { upload: false },
        inspect: info({ count: 2, totalBytes: 10 }),
        input: paste,
        notice: 'The other side did not allow sending files, so only text is pasted.'
      }
    ];
    const page = await session([HELLO, rights({})]);
    await picture(page);
    for (const row of rows) {
      lab.calls.length = 0;
      lab.handlers.set('viewer_clipboard_files_inspect', () => row.inspect);
      await lab.sessionEvent(rights(row.rights));
      await pressPaste(page);
      await waitFor(() => lab.callsOf('viewer_clipboard_files_inspect').length === 1);
      if (row.notice) await page.locator('[data-notice]', { hasText: row.notice }).waitFor();
      await waitFor(() => sent().filter((k) => k.startsWith('v')).length >= row.input.length);
      await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(withHeld(sent()), row.input, row.name);
      assert.equal(sent().at(-1), 'Control↑', row.name);
      assert.equal(lab.callsOf('viewer_clipboard_files_paste').length, 0, row.name);
    }
  });

  test('a paste of 300 MiB asks first; cancelling sends nothing, confirming pastes on the host', async () => {
    lab.on('viewer_clipboard_files_inspect', () => info({ count: 3, totalBytes: 300 * MiB, needsConfirm: true }));
    lab.on('viewer_clipboard_files_paste', () => ({ direction: 'toHost', ok: true, reason: null, count: 3, paths: [] }));
    const page = await session([HELLO, rights({})]);
    await picture(page);
    await pressPaste(page);
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Send 3 files to Office?').waitFor();
    assert.match(await dialog.innerText(), /300 MB goes to the Tessaline folder on Office, then it is pasted there\./);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual([sent(), lab.callsOf('viewer_clipboard_files_paste').length], [['Control↓', 'Control↑'], 0]);

    await pressPaste(page);
    await dialog.getByRole('button', { name: 'Send files' }).click();
    await waitFor(() => sent().length === 8);
    assert.deepEqual(sent().slice(4), ['Control↓', 'v↓', 'v↑', 'Control↑']);
    assert.equal(lab.callsOf('viewer_clipboard_files_paste').length, 1);
  });

  test('a drop without control uploads into the opened files panel; with control it pastes at the drop point', async () => {
    lab.on('viewer_files_inspect', () => info({ count: 1, totalBytes: 5 }));
    lab.on('viewer_files_paste', () => ({ direction: 'toHost', ok: true, reason: null, count: 1, paths: ['C:\\x'] }));
    const page = await session([HELLO, rights({ control: false })]);
    await picture(page);
    // The drop position is in device pixels; the files panel narrows the picture once it opens,
    // and the page places the picture anew on the frame after (its resize observer).
    const centre = async () => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const box = await page.locator('[data-picture-area]').boundingBox();
      const ratio = await page.evaluate(() => devicePixelRatio);
      return { x: (box.x + box.width / 2) * ratio, y: (box.y + box.height / 2) * ratio };
    };
    await lab.emit('drag-drop', { paths: ['/home/me/a.txt'], position: await centre() });
    await page.locator('[data-files-panel]').waitFor();
    await waitFor(() => lab.callsOf('viewer_upload').length === 1);
    assert.deepEqual(lab.callsOf('viewer_upload')[0].args, { paths: ['/home/me/a.txt'] });
    assert.equal(lab.callsOf('viewer_files_paste').length, 0);

    await lab.sessionEvent(rights({}));
    await page.waitForFunction(() => window.__tlSession.permissions.control);
    await lab.emit('drag-drop', { paths: ['/home/me/b.txt'], position: await centre() });
    await waitFor(() => sent().length === 7);
    assert.deepEqual(lab.callsOf('viewer_files_inspect').map((c) => c.args), [{ paths: ['/home/me/b.txt'] }]);
    assert.deepEqual(lab.callsOf('viewer_files_paste').map((c) => c.args), [{ paths: ['/home/me/b.txt'] }]);
    assert.deepEqual(sent(), ['move 0.50,0.50', 'Left↓', 'Left↑', 'Control↓', 'v↓', 'v↑', 'Control↑']);
  });

  test('the pill: progress, a finished get, saved-only, retry, isolated names', async () => {
    let answerGet;
    lab.on('viewer_clipboard_offer_get', () => new Promise((r) => (answerGet = r)));
    const page = await session([HELLO, rights({})]);
    await picture(page);
    const names = ['a.txt', 'evil\u202Etxt.exe'];
    await lab.sessionEvent({ kind: 'clipboardOffer', offer: 7, files: names.map((name) => ({ name, size: 500 })), skippedDirs: false, truncated: false, promised: false });
    const pill = page.locator('[data-clip-pill]');
    assert.equal(await pill.locator('[data-clip-main]').innerText(), '2 files copied on Office');
    assert.equal(await pill.locator('[data-clip-detail]').evaluate((e) => e.textContent), '\u2068a.txt\u2069, \u2068evil\u202Etxt.exe\u2069');

    await pill.locator('[data-clip-get]').click();
    await waitFor(() => !!answerGet);
    await lab.sessionEvent({ kind: 'transfer', upload: false, id: 1, state: 'started', name: 'a.txt', size: 500 });
    await lab.sessionEvent({ kind: 'transfer', upload: false, id: 1, state: 'progress', done: 250 });
    assert.equal(await pill.locator('[data-clip-percent]').innerText(), '25%');
    await page.clock.install();
    answerGet({ direction: 'fromHost', ok: true, reason: null, count: 2, paths: ['/d/a.txt'] });
    await page.getByText('On your clipboard, paste anywhere').waitFor();
    await page.clock.runFor(10000);
    await pill.waitFor({ state: 'detached' });

    lab.on('viewer_clipboard_files_inspect', () => info({ count: 1, totalBytes: 5 }));
    for (const [reason, main, retry] of [
      ['hostTooOld', 'Sent to the Tessaline folder on Office', false],
      ['busy', 'Another clipboard transfer is still running', true]
    ]) {
      lab.handlers.set('viewer_clipboard_files_paste', () => ({ direction: 'toHost', ok: false, reason, count: 0, paths: [] }));
      await pressPaste(page);
      await page.getByText(main, { exact: true }).waitFor();
      assert.equal(await page.getByText('Try again').count(), retry ? 1 : 0, reason);
      await page.clock.runFor(5000);
      await pill.waitFor({ state: 'detached' });
    }
  });

  test('leaving releases what is held towards the host before the disconnect', async () => {
    const page = await session([HELLO, rights({})]);
    await picture(page);
    await page.click('[data-disconnect]');
    await page.locator('.tl-dialog', { hasText: 'Disconnect?' }).waitFor();
    // back on the picture, Shift held there; Enter anywhere confirms the leaving
    await page.locator('[data-picture-box]').focus();
    await page.keyboard.down('Shift');
    await waitFor(() => sent().includes('Shift↓'));
    await page.keyboard.press('Enter');
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    await page.keyboard.up('Shift');
    const order = lab.calls
      .filter((c) => c.cmd === 'viewer_disconnect' || (c.cmd === 'viewer_input' && c.args.event.Key?.key === 'Shift'))
      .map((c) => (c.cmd === 'viewer_input' ? `Shift${c.args.event.Key.down ? '↓' : '↑'}` : 'disconnect'));
    assert.deepEqual(order.slice(0, 3), ['Shift↓', 'Shift↑', 'disconnect']);
  });

  test('the download dialog names the folder the file lands in; sizes have one decimal below ten', async () => {
    lab.on('downloads_folder', () => '/home/ann/Tessaline');
    const page = await session([HELLO, rights({})]);
    await page.locator('[data-tool="files"]').click();
    await waitFor(() => lab.callsOf('viewer_list_dir').length === 1);
    const entries = [
      { name: 'one.bin', is_dir: false, size: 1024 },
      { name: 'big.iso', is_dir: false, size: 12 * MiB }
    ];
    await lab.sessionEvent({ kind: 'dirListing', path: 'C:\\', parent: null, entries, error: null });
    const row = (name) => page.locator(`[data-files-entry="${name}"]`);
    assert.equal(await row('one.bin').locator('span').last().innerText(), '1.0 KB');
    assert.equal(await row('big.iso').locator('span').last().innerText(), '12 MB');
    await row('one.bin').dblclick();
    const dialog = page.locator('[data-files-confirm]');
    assert.match(await dialog.innerText(), /It is saved to the \/home\/ann\/Tessaline folder on this computer\./);
    assert.match(await dialog.innerText(), /1\.0 KB/);
  });

  test('files panel: no download right, transfers cancelled and failed', async () => {
    const page = await session([HELLO, rights({ download: false })]);
    await page.locator('[data-tool="files"]').click();
    await page.locator('[data-files-locked]').waitFor();
    assert.equal(await page.locator('[data-files-locked]').innerText(), 'The other side did not allow access to their files.');
    assert.equal(await page.locator('[data-files-send]').isEnabled(), true);
    for (const [id, reason] of [
      [1, 'cancelled'],
      [2, 'network']
    ]) {
      await lab.sessionEvent({ kind: 'transfer', upload: true, id, state: 'started', name: `f${id}`, size: 10 });
      await lab.sessionEvent({ kind: 'transfer', upload: true, id, state: 'failed', reason });
    }
    assert.equal(await page.locator('[data-transfer="f1"] [data-transfer-state]').innerText(), 'Cancelled');
    assert.equal(await page.locator('[data-transfer="f2"] [data-transfer-state]').innerText(), 'Failed');
    assert.equal(lab.callsOf('viewer_list_dir').length, 0);
  });
});

async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}
