// The host's popups mirrored by windows of their own: the popup page's input and picture, and
// the main window opening, moving and closing the popup windows over a scripted session.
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

// one red pixel
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const HELLO = { kind: 'hello', hostName: 'Office', os: 'windows', fingerprint: '', historyStarted: null };
const CONTROL = { kind: 'permissions', permissions: { control: true, download: false, upload: false, sound: false, microphone: false, admin: false } };

async function waitFor(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

const emitted = (event) => lab.callsOf('plugin:event|emit').filter((c) => c.args.event === event).map((c) => c.args.payload);

describe('popup page', () => {
  beforeEach(async () => {
    lab = await browser.lab({ viewport: { width: 300, height: 50 } });
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('announces itself, shows its picture and sends its input normalised over the window', async () => {
    const page = await lab.open('popup-7', '/popup?id=7');
    await waitFor(() => emitted('popup-ready').length === 1, 'popup-ready');
    assert.deepEqual(emitted('popup-ready'), [{ id: 7 }]);
    await lab.emit('popup-image', { id: 8, url: 'data:image/png;base64,AAAA' }, 'popup-7');
    await lab.emit('popup-image', { id: 7, url: PNG }, 'popup-7');
    assert.equal(await page.locator('[data-popup-picture]').getAttribute('src'), PNG);
    const transparent = await page.evaluate(() => [document.documentElement, document.body, document.querySelector('.tl-ground')].map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(transparent, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);

    await page.evaluate(() => {
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));
    });
    await page.mouse.move(150, 25);
    await page.mouse.click(150, 25, { button: 'right' });
    await page.mouse.move(600, 25);
    await waitFor(() => emitted('popup-input').length >= 4, 'input');
    const inputs = emitted('popup-input').map((p) => ({ id: p.id, ...p.input }));
    assert.deepEqual(inputs.find((i) => i.kind === 'move'), { id: 7, kind: 'move', x: 0.5, y: 0.5 });
    assert.deepEqual(
      inputs.filter((i) => i.kind === 'button'),
      [
        { id: 7, kind: 'button', x: 0.5, y: 0.5, button: 'Right', down: true },
        { id: 7, kind: 'button', x: 0.5, y: 0.5, button: 'Right', down: false }
      ]
    );
    // off the window: clamped
    await page.dispatchEvent('main', 'pointermove', { clientX: 600, clientY: -4, bubbles: true });
    await waitFor(() => emitted('popup-input').some((p) => p.input.kind === 'move' && p.input.x === 1 && p.input.y === 0), 'clamped move');
    assert.deepEqual(await page.evaluate(() => window.__menus), [true]);

    await page.keyboard.press('Escape');
    await waitFor(() => emitted('popup-input').filter((p) => p.input.kind === 'key').length === 2, 'keys');
    assert.deepEqual(
      emitted('popup-input').filter((p) => p.input.kind === 'key').map((p) => [p.input.key, p.input.down]),
      [['Escape', true], ['Escape', false]]
    );
    assert.deepEqual(lab.errors, []);
  });
});

describe('popup mirror windows', () => {
  beforeEach(async () => {
    lab = await browser.lab({ viewport: { width: 1000, height: 700 } });
  });
  afterEach(async () => {
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  function backend() {
    lab.on('get_settings', () => ({ viewer: { toolbar: 'right' } }));
    lab.on('set_viewer_defaults', () => null);
    lab.on('recent_list', () => []);
    for (const cmd of ['viewer_request_keyframe', 'viewer_note', 'viewer_decode_stats', 'viewer_set_volume', 'viewer_input', 'team_org', 'plugin:window|set_title', 'plugin:window|set_fullscreen', 'plugin:window|set_position', 'plugin:window|set_size']) {
      lab.on(cmd, () => null);
    }
    lab.on('plugin:window|is_fullscreen', () => false);
    lab.on('plugin:window|inner_position', () => ({ x: 40, y: 30 }));
    lab.on('viewer_video_keyframe', () => true);
    lab.on('viewer_video_shown', () => 0);
  }

  test('opens a window per popup over the picture, feeds it its picture and takes its input; closes them when they leave', async () => {
    backend();
    const page = await lab.open('main', '/');
    await page.locator('[data-page="main"][data-screen="home"]').waitFor({ state: 'attached' });
    lab.scriptSession([{ event: HELLO }, { event: CONTROL }, { answer: false }]);
    await page.evaluate(() => window.__tlSession.connect('123456789', null, false));
    await page.locator('[data-session-view]').waitFor();
    const c = clip('blue320');
    await lab.sessionEvent(videoConfigEvent(c));
    lab.viewer.video.push(Array.from(pullRecords(c.frames, 1)));
    await page.locator('[data-picture-area][data-picture]').waitFor();

    const evil = '<img src=x onerror=alert(1)>';
    const list = [
      { id: 1, x: 0, y: 0, width: 160, height: 120, dialog: false, title: evil },
      { id: 2, x: 160, y: 120, width: 80, height: 60, dialog: true, title: 'Save' }
    ];
    await lab.sessionEvent({ kind: 'popupImage', id: 1, url: PNG });
    await lab.sessionEvent({ kind: 'popups', width: 320, height: 240, list });
    await waitFor(() => lab.windows.has('popup-1') && lab.windows.has('popup-2'), 'two popup windows');
    const made = lab.callsOf('plugin:webview|create_webview_window').map((c) => c.args.options);
    const picture = await page.evaluate(() => {
      const r = document.querySelector('[data-picture-box] canvas').getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    const scale = picture.width / 320;
    assert.deepEqual(
      made.map((o) => [o.label, o.url, o.title, o.parent, o.focus, o.decorations, o.skipTaskbar, o.transparent]),
      [
        ['popup-1', '/popup?id=1', evil, 'main', false, false, true, true],
        ['popup-2', '/popup?id=2', 'Save', 'main', true, false, true, true]
      ]
    );
    assert.deepEqual(
      [made[1].x, made[1].y, made[1].width],
      [Math.floor(40 + picture.x + 160 * scale), Math.floor(30 + picture.y + 120 * (picture.height / 240)), Math.round(80 * scale)]
    );

    // the popup window that announces itself gets its picture; the other has none yet
    const first = lab.windows.get('popup-1');
    await first.locator('[data-popup-picture]').waitFor();
    assert.equal(await first.locator('[data-popup-picture]').getAttribute('src'), PNG);
    const images = lab.callsOf('plugin:event|emit_to').filter((c) => c.args.event === 'popup-image');
    assert.deepEqual([...new Set(images.map((c) => c.args.target))], ['popup-1']);

    // input of the popup window goes to the host as popup input
    await first.mouse.click(10, 10);
    await waitFor(() => lab.callsOf('viewer_input').some((c) => c.args.event.PointerButton?.down === false), 'click in the popup');
    const sent = lab.callsOf('viewer_input').map((c) => c.args.event);
    const at = sent.findIndex((e) => e.PointerButton);
    assert.equal(sent[at - 1].PopupPointer.id, 1);
    assert.deepEqual(sent.slice(at, at + 3).map((e) => e.PointerButton ?? e.PopupPointer?.id), [{ button: 'Left', down: true }, 1, { button: 'Left', down: false }]);

    // one popup leaves: only its window goes
    await lab.sessionEvent({ kind: 'popups', width: 320, height: 240, list: [list[1]] });
    await waitFor(() => !lab.windows.has('popup-1'), 'popup-1 closed');
    assert.deepEqual(lab.callsOf('plugin:window|destroy').map((c) => c.args.label), ['popup-1']);
    assert.ok(lab.windows.has('popup-2'));

    // a confirmation dialog of the page: no popup window may cover it
    await page.locator('[data-disconnect]').click();
    await waitFor(() => !lab.windows.has('popup-2'), 'popup-2 closed under the dialog');
    assert.deepEqual(lab.errors, []);
  });
});
