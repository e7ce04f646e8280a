// The pages of the windows the host puts on its own screens, against a scripted backend: the
// chat window, the glow frame with its errand card, the privacy cover and the recording badge.
// Timers run on the page clock.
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
  // No page may reach anything but the page server, and nothing fails in the page.
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  await lab.close();
  lab = null;
});

const NOW = new Date('2026-03-02T10:00:00Z').getTime();
const EVIL = '<img src=x onerror="window.__pwned=1">';
const RLO = '\u202Eevil';
const FSI = '\u2068';
const PDI = '\u2069';
const UA = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15',
  android: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36',
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15'
};

/** A window on `path` labelled `label`; `answers` are the backend's, `userAgent` the web view's. */
async function boot(label, path, { answers = {}, userAgent = null, clock = false } = {}) {
  lab = await browser.lab();
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  if (userAgent) {
    await lab.context.addInitScript((ua) => Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ua }), userAgent);
  }
  if (clock) {
    await lab.context.clock.install({ time: NOW });
    await lab.context.clock.pauseAt(NOW);
  }
  return lab.open(label, path);
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** A promise with its settle functions outside. */
function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('chat window', () => {
  const line = (text, at, mine = false) => ({ text, at, mine });
  const shown = (page) => page.locator('[data-chat-line]').allTextContents().then((all) => all.map((t) => t.trim()));

  test('a line that comes while the state is fetched shows once; lines as text; the ground is clear', async () => {
    const state = deferred();
    const page = await boot('chat', '/chat', { answers: { host_chat_state: () => state.promise } });
    await until(() => lab.callsOf('host_chat_state').length === 1, 'the state call');
    const hi = line('Hi <b>x</b>', NOW + 2000);
    await lab.emit('host-chat', hi);
    await page.locator('[data-chat-line]').first().waitFor();
    state.resolve([line('first', NOW), hi, line(EVIL, NOW + 3000, true), { text: 7 }]);
    await until(async () => (await shown(page)).length === 3, 'three lines');
    assert.deepEqual(await shown(page), ['first', 'Hi <b>x</b>', EVIL]);
    assert.equal(await page.locator('[data-chat-log] b, [data-chat-log] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The host's own line is blue, the viewer's orange; only the panel is painted.
    assert.match(await page.locator('[data-chat-line][data-mine="true"]').getAttribute('class'), /bg-sky-600/);
    const grounds = await page.evaluate(() =>
      [document.documentElement, document.body, document.querySelector('.tl-ground')].map((e) => getComputedStyle(e).backgroundColor)
    );
    assert.deepEqual(grounds, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  });

  test('Send calls host_chat_send and empties the field at once; the line shows when emitted', async () => {
    const page = await boot('chat', '/chat', { answers: { host_chat_state: () => [], host_chat_send: () => new Promise(() => {}) } });
    const field = page.getByRole('textbox', { name: 'Write a message…' });
    await field.fill('  hello there  ');
    await page.getByRole('button', { name: 'Send' }).click();
    assert.equal(await field.inputValue(), '');
    await until(() => lab.callsOf('host_chat_send').length === 1, 'the send');
    assert.deepEqual(lab.callsOf('host_chat_send')[0].args, { text: 'hello there' });
    assert.equal(await page.locator('[data-chat-line]').count(), 0, 'not before the backend emits it');
    await lab.emit('host-chat', line('hello there', NOW, true));
    await page.locator('[data-chat-line]').waitFor();

    // Enter sends too; Shift+Enter makes a new line; Enter while composing sends nothing.
    await field.fill('two');
    await field.press('Shift+Enter');
    await field.pressSequentially('lines');
    assert.equal(await field.inputValue(), 'two\nlines');
    await field.dispatchEvent('keydown', { key: 'Enter', code: 'Enter', isComposing: true, bubbles: true, cancelable: true });
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(lab.callsOf('host_chat_send').length, 1);
    await field.press('Enter');
    await until(() => lab.callsOf('host_chat_send').length === 2, 'the second send');
    assert.deepEqual(lab.callsOf('host_chat_send')[1].args, { text: 'two\nlines' });
    assert.equal(await field.inputValue(), '');
  });

  test('the close button hides the window and destroys it 300 ms later', async () => {
    const page = await boot('chat', '/chat', { answers: { host_chat_state: () => [] }, clock: true });
    await page.getByRole('button', { name: 'Close' }).click();
    await until(() => lab.callsOf('plugin:window|hide').length === 1, 'the hide');
    await page.clock.runFor(290);
    assert.equal(lab.callsOf('plugin:window|destroy').length, 0);
    await page.clock.runFor(20);
    await until(() => lab.callsOf('plugin:window|destroy').length === 1, 'the destroy');
    assert.equal(lab.windows.has('chat'), false);
  });
});

describe('glow frame', () => {
  const lines = (page) => page.locator('[data-glow-line]').allTextContents().then((all) => all.map((t) => t.trim()));
  const strip = (s) => s.replaceAll(FSI, '').replaceAll(PDI, '');

  test('the card shows each errand by its action, the newest three; glow-clear empties it', async () => {
    const page = await boot('glow-0', '/glow?main=1', {
      answers: {
        glow_notices: () => [
          { action: 'screenshot', viewer: 'Tech-1' },
          { action: 'quit', viewer: 'Tech-1', program: 'Notes' },
          { action: 'fetch', viewer: 'Tech-1' }
        ]
      }
    });
    await until(async () => (await lines(page)).length === 3, 'the listed notices');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('tl-badge')), true);
    assert.deepEqual((await lines(page)).map(strip), [
      'Tech-1 took a screenshot',
      'Tech-1 closed Notes',
      'Tech-1 took  from this computer'
    ]);
    assert.equal(await page.getByText('Unattended access').count(), 1);
    assert.equal(await page.getByText('Done with the saved password, without a connection.').count(), 1);

    for (const n of [
      { action: 'health', viewer: 'Tech-1' },
      { action: 'screenshot', viewer: '', id: '123456789' },
      { action: 'install', viewer: 'Tech-1', program: 'Editor' }
    ]) {
      await lab.emit('glow-notice', n);
    }
    await until(async () => (await lines(page))[2]?.includes('Installed'), 'the new notices');
    // The fourth and later push the oldest out.
    assert.deepEqual((await lines(page)).map(strip), [
      'Tech-1 did something on this computer',
      '123456789 took a screenshot',
      'Installed a program'
    ]);
    await lab.emit('glow-clear');
    await page.locator('[data-glow-card]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-glow-frame]').count(), 1);
  });

  test('names from outside are characters, set apart from the sentence', async () => {
    const page = await boot('glow-0', '/glow?main=1', {
      answers: {
        glow_notices: () => [
          { action: 'open', viewer: EVIL, program: '{who}' },
          { action: 'delete', viewer: RLO, program: `${RLO}.txt` },
          { action: 'quit', viewer: '{program}', program: '<b>x</b>' }
        ]
      }
    });
    await until(async () => (await lines(page)).length === 3, 'the notices');
    assert.deepEqual(await lines(page), [
      `${FSI}${EVIL}${PDI} opened ${FSI}{who}${PDI}`,
      `${FSI}${RLO}${PDI} deleted ${FSI}${RLO}.txt${PDI}`,
      `${FSI}{program}${PDI} closed ${FSI}<b>x</b>${PDI}`
    ]);
    assert.equal(await page.locator('[data-glow-card] img, [data-glow-card] b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('without main=1 there is no notice call and no card', async () => {
    const page = await boot('glow-1', '/glow', { answers: { glow_notices: () => [{ action: 'screenshot', viewer: 'Tech-1' }] } });
    await page.locator('[data-glow-frame]').waitFor({ state: 'attached' });
    await lab.emit('glow-notice', { action: 'screenshot', viewer: 'Tech-1' });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(lab.callsOf('glow_notices').length, 0);
    assert.equal(await page.locator('[data-glow-card]').count(), 0);
  });

  test('the frame breathes over 3 s except on Linux and X11 or with reduced motion', async () => {
    for (const [ua, reduced, breathes] of [
      [UA.linux, false, false],
      [UA.android, false, true],
      [UA.windows, false, true],
      [UA.windows, true, false]
    ]) {
      const page = await boot('glow-1', '/glow', { userAgent: ua });
      if (reduced) await page.emulateMedia({ reducedMotion: 'reduce' });
      const frame = page.locator('[data-glow-frame]');
      await frame.waitFor({ state: 'attached' });
      const style = await frame.evaluate((el) => {
        const s = getComputedStyle(el);
        return { name: s.animationName, duration: s.animationDuration, timing: s.animationTimingFunction, count: s.animationIterationCount, pointer: s.pointerEvents };
      });
      assert.equal(style.pointer, 'none');
      if (breathes) {
        assert.notEqual(style.name, 'none', ua);
        assert.deepEqual([style.duration, style.timing, style.count], ['3s', 'ease-in-out', 'infinite'], ua);
      } else {
        assert.equal(style.name, 'none', `${ua} reduced=${reduced}`);
      }
      await lab.close();
      lab = null;
    }
  });

  test('with three long notices the card stays in its 320×280 cut and the frame within 40 px', async () => {
    const long = (c) => c.repeat(200);
    const page = await boot('glow-0', '/glow?main=1', {
      userAgent: UA.linux,
      answers: {
        glow_notices: () => [
          { action: 'quit', viewer: 'Tech-1', program: long('W') },
          { action: 'open', viewer: 'Tech-1', program: long('word ').trim() },
          { action: 'fetch', viewer: long('N'), program: long('m') }
        ]
      }
    });
    await until(async () => (await lines(page)).length === 3, 'the notices');
    const { card, last, width } = await page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
      };
      return {
        card: box(document.querySelector('[data-glow-card]')),
        last: box([...document.querySelectorAll('[data-glow-line]')].at(-1)),
        width: innerWidth
      };
    });
    assert.equal(card.top, 20);
    assert.equal(card.right, width - 20);
    assert.ok(card.width <= 320 && card.left >= width - 340, `width ${card.width}`);
    assert.ok(card.bottom <= 300, `bottom ${card.bottom}`);
    assert.ok(last.bottom <= card.bottom - 12, `the last line ends at ${last.bottom}, the card at ${card.bottom}`);

    // Beyond 40 px from the edges the frame paints nothing: the inner area looks the same with it
    // and without it; in the band it does paint.
    await page.locator('[data-glow-card]').evaluate((el) => (el.style.display = 'none'));
    const frame = page.locator('[data-glow-frame]');
    const { height } = page.viewportSize();
    const inner = { x: 40, y: 40, width: width - 80, height: height - 80 };
    const band = { x: 0, y: 0, width, height: 40 };
    const shot = (clip) => page.screenshot({ clip, omitBackground: true, animations: 'disabled' });
    const withFrame = [await shot(inner), await shot(band)];
    await frame.evaluate((el) => (el.style.display = 'none'));
    const without = [await shot(inner), await shot(band)];
    assert.ok(withFrame[0].equals(without[0]), 'the frame reaches past 40 px');
    assert.ok(!withFrame[1].equals(without[1]), 'the frame paints its band');
  });
});

describe('privacy cover', () => {
  test('the escape keys for the platform, no pointer, black', async () => {
    for (const [ua, keys] of [
      [UA.mac, 'Control + Option + Shift + P'],
      [UA.linux, 'Ctrl + Alt + Shift + P'],
      [UA.windows, 'Ctrl + Alt + Shift + P']
    ]) {
      const page = await boot('privacy-1-0', '/privacy', { userAgent: ua });
      await page.getByText('Privacy mode is on').waitFor();
      assert.equal((await page.locator('[data-privacy-hint]').textContent()).trim(), `To end it now, press ${keys}.`);
      await page.getByText('Someone is working on this computer. The screen and keyboard come back when the session ends.').waitFor();
      const style = await page.evaluate(() => ({
        cursor: [document.body, document.querySelector('h1')].map((e) => getComputedStyle(e).cursor),
        ground: getComputedStyle(document.body).backgroundColor,
        select: getComputedStyle(document.body).userSelect
      }));
      assert.deepEqual(style, { cursor: ['none', 'none'], ground: 'rgb(0, 0, 0)', select: 'none' });
      await lab.close();
      lab = null;
    }
  });
});

describe('recording badge', () => {
  const elapsed = (page) => page.locator('[data-elapsed]').textContent();

  test('counts from since, or from the load when since is unusable', async () => {
    for (const [query, first, later] of [
      [`since=${NOW}`, '0:00', '0:01'],
      [`since=${NOW - 3_600_000}`, '60:00', '60:01'],
      ['', '0:00', '0:01'],
      ['since=abc', '0:00', '0:01'],
      ['since=0', '0:00', '0:01'],
      ['since=-1000', `${Math.floor((NOW + 1000) / 60_000)}:${String(Math.floor((NOW + 1000) / 1000) % 60).padStart(2, '0')}`, null],
      [`since=${NOW + 60_000}`, '0:00', '0:00']
    ]) {
      const page = await boot('recording-1', `/recording?${query}`, { clock: true });
      await page.locator('[data-elapsed]').waitFor();
      assert.equal(await elapsed(page), first, query);
      if (later) {
        await page.clock.runFor(1000);
        assert.equal(await elapsed(page), later, query);
      }
      const pill = page.getByRole('status').first();
      assert.match(await pill.textContent(), /Your screen is being recorded/);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('tl-badge')), true);
      await lab.close();
      lab = null;
    }
  });

  test('the AI pill follows host-ai; ai=1 shows it at once', async () => {
    const page = await boot('recording-1', `/recording?since=${NOW}&ai=0`);
    await page.locator('[data-elapsed]').waitFor();
    assert.equal(await page.locator('[data-ai-pill]').count(), 0);
    await lab.emit('host-ai', true);
    await page.getByRole('status').filter({ hasText: 'AI analysis of this session' }).waitFor();
    await lab.emit('host-ai', false);
    await page.locator('[data-ai-pill]').waitFor({ state: 'detached' });
    await lab.close();

    const again = await boot('recording-2', `/recording?since=${NOW}&ai=1`);
    await again.locator('[data-ai-pill]').waitFor();
    assert.equal((await again.locator('[data-ai-pill]').textContent()).trim(), 'AI analysis of this session');
  });
});
