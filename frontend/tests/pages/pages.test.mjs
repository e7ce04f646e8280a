// The built pages in Debian's chromium, served on loopback with the page scheme's fallbacks.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launch, sourceModule } from './harness.mjs';

// Route, window label, and the page's mark.
const ROUTES = [
  ['/', 'main', 'main'],
  ['/chat', 'chat', 'chat'],
  ['/glow', 'glow-1', 'glow'],
  ['/history', 'history', 'history'],
  ['/popup', 'popup-7', 'popup'],
  ['/privacy', 'privacy-1', 'privacy'],
  ['/recording', 'recording', 'recording'],
  ['/recordings', 'recordings', 'recordings'],
  ['/report', 'report', 'report'],
  ['/settings', 'settings', 'settings'],
  ['/teambook', 'teambook', 'teambook']
];

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function shows(page, mark) {
  await page.locator(`.tl-ground [data-page="${mark}"]`).waitFor({ state: 'attached' });
}

const rootState = (page) =>
  page.evaluate(() => ({
    dark: document.documentElement.classList.contains('dark'),
    solid: document.documentElement.style.getPropertyValue('--tl-solid'),
    lang: document.documentElement.lang
  }));

// Which dictionaries a page fetched, told by a word that only that language's dictionary holds.
const MARKS = { de: 'Sprache', ja: '言語', en: 'Toggle' };
async function dictionariesLoaded(page) {
  const urls = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js'))
  );
  const found = new Set();
  for (const url of urls) {
    const text = await (await fetch(url)).text();
    for (const [code, word] of Object.entries(MARKS)) {
      const escaped = [...word].map((c) => (c.charCodeAt(0) > 127 ? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}` : c)).join('');
      if (new RegExp(`["'\`]${word}["'\`]`).test(text) || text.includes(`"${escaped}"`)) found.add(code);
    }
  }
  return found;
}

describe('pages', () => {
  beforeEach(async () => {
    lab = await browser.lab({ locale: 'de-DE' });
  });
  afterEach(async () => {
    // No page may reach anything but the page server.
    assert.deepEqual(lab.foreign, []);
    await lab.close();
  });

  test('every route renders its page in the root layout, without console errors or policy reports', async () => {
    for (const [path, label, mark] of ROUTES) {
      const page = await lab.open(label, path);
      await shows(page, mark);
      assert.equal(await page.title(), 'Tessaline');
      assert.ok(await page.locator('meta[http-equiv="content-security-policy"]').count(), `${path} carries a policy`);
    }
    // Each route came from its own shell; the main window's from index.html.
    const shells = lab.server.served.filter((s) => s.key?.endsWith('.html'));
    for (const [path] of ROUTES) {
      const want = path === '/' ? '/index.html' : `${path}.html`;
      assert.ok(shells.some((s) => s.path === path && s.key === want), `${path} is served from ${want}`);
    }
    assert.deepEqual(lab.errors, []);
    assert.deepEqual(lab.csp, []);
  });

  test('a route asked for with a query, through the fallback shell or by its file name renders', async () => {
    const settings = await lab.open('settings', '/settings?tab=account');
    await shows(settings, 'settings');
    // A path with a trailing slash is served index.html, which routes by the address.
    const history = await lab.open('history', '/history/');
    await shows(history, 'history');
    // Windows opened on a shell's file name (the main window is opened on "index.html").
    const main = await lab.open('main', '/index.html');
    await shows(main, 'main');
    const chat = await lab.open('chat', '/chat.html');
    await shows(chat, 'chat');
    assert.deepEqual(lab.errors, []);
    assert.deepEqual(lab.csp, []);
  });

  test('theme, transparency and language chosen in one window reach the others, and later ones', async () => {
    const main = await lab.open('main', '/');
    const history = await lab.open('history', '/history');
    await shows(main, 'main');
    await shows(history, 'history');
    assert.deepEqual(await rootState(history), { dark: false, solid: '1', lang: 'de' });

    // What the settings window does on a choice: store it, then tell every window.
    await main.evaluate(async () => {
      localStorage.setItem('tl.theme', 'dark');
      await window.__TESSALINE__.emit('theme-changed', 'dark');
      localStorage.setItem('tl.glass', '25');
      await window.__TESSALINE__.emit('glass-changed', 25);
      localStorage.setItem('tessaline.locale', 'ja');
      await window.__TESSALINE__.emit('locale-changed', 'ja');
    });
    const want = { dark: true, solid: '0.75', lang: 'ja' };
    // Each event is handled on its own turn: wait until the last of them has landed.
    for (const page of [main, history]) {
      await page
        .waitForFunction(
          () =>
            document.documentElement.lang === 'ja' &&
            document.documentElement.style.getPropertyValue('--tl-solid') === '0.75',
          undefined,
          { timeout: 10000 }
        )
        .catch(() => {});
      assert.deepEqual(await rootState(page), want);
    }
    // Each window told the shell its theme.
    const themes = lab.callsOf('plugin:window|set_theme').filter((c) => c.args.value === 'dark');
    assert.deepEqual(new Set(themes.map((c) => c.label)), new Set(['main', 'history']));

    const report = await lab.open('report', '/report');
    await shows(report, 'report');
    assert.deepEqual(await rootState(report), want);
    assert.deepEqual(lab.errors, []);
  });

  test('a stored language opens new windows in it, whatever the web view speaks', async () => {
    const first = await lab.open('main', '/');
    await shows(first, 'main');
    // The web view speaks German and nothing is stored: German, with English behind it.
    assert.equal((await rootState(first)).lang, 'de');
    assert.deepEqual(await dictionariesLoaded(first), new Set(['de', 'en']));

    await first.evaluate(() => localStorage.setItem('tessaline.locale', 'ja'));
    const chat = await lab.open('chat', '/chat');
    await shows(chat, 'chat');
    assert.equal((await rootState(chat)).lang, 'ja');
    // Only English and the current language are loaded.
    assert.deepEqual(await dictionariesLoaded(chat), new Set(['ja', 'en']));
    assert.deepEqual(lab.errors, []);
  });

  test('nothing stored: the ground is opaque on Linux and follows the system theme', async () => {
    const page = await lab.open('main', '/');
    await shows(page, 'main');
    assert.deepEqual(await rootState(page), { dark: false, solid: '1', lang: 'de' });
    const ground = await page.locator('.tl-ground').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(ground, 'rgb(250, 250, 250)');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    const darkGround = await page.locator('.tl-ground').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(darkGround, 'rgb(30, 30, 34)');
  });

  // No page of the build opens the settings window yet, so the helper comes from its source.
  test('opening the settings window twice keeps one window, switches its tab and brings it forward', async () => {
    const main = await lab.open('main', '/');
    await shows(main, 'main');
    await main.evaluate(await sourceModule('windows.ts', '__tlWindows'));

    await main.evaluate(() => window.__tlWindows.openSettingsWindow('Settings', 'sound'));
    const created = lab.callsOf('plugin:webview|create_webview_window');
    assert.equal(created.length, 1);
    assert.deepEqual(created[0].args.options, {
      label: 'settings',
      url: '/settings?tab=sound',
      title: 'Settings',
      width: 880,
      height: 820,
      minWidth: 440,
      minHeight: 480,
      center: true,
      resizable: true,
      visible: false,
      transparent: true,
      windowEffects: { effects: ['sidebar', 'mica'], state: 'followsWindowActiveState' }
    });
    await expectWindow('settings');
    const settings = lab.windows.get('settings');
    await shows(settings, 'settings');
    await settings.evaluate(() => {
      window.__tabs = [];
      return window.__TESSALINE__.listen('settings-show-tab', (e) => window.__tabs.push(e.payload));
    });

    // The settings page shows its own window once it has drawn; that call is not the opener's.
    const ownShow = () => lab.callsOf('plugin:window|show').some((c) => c.label === 'settings');
    for (let i = 0; i < 800 && !ownShow(); i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok(ownShow(), 'the settings page showed its window');

    const before = lab.calls.length;
    await main.evaluate(() => window.__tlWindows.openSettingsWindow('Settings', 'account'));
    assert.equal(lab.callsOf('plugin:webview|create_webview_window').length, 1);
    assert.deepEqual(await settings.evaluate(() => window.__tabs), ['account']);
    // The tab first, then the window is shown, unminimised and focused.
    const then = lab.calls.slice(before).filter((c) => c.cmd !== 'plugin:window|get_all_windows');
    assert.deepEqual(
      then.map((c) => [c.cmd, c.args.target ?? c.args.label]),
      [
        ['plugin:event|emit_to', 'settings'],
        ['plugin:window|show', 'settings'],
        ['plugin:window|unminimize', 'settings'],
        ['plugin:window|set_focus', 'settings']
      ]
    );

    // Without a tab the window only comes forward.
    await main.evaluate(() => window.__tlWindows.openSettingsWindow('Settings'));
    assert.deepEqual(await settings.evaluate(() => window.__tabs), ['account']);
    assert.equal(lab.callsOf('plugin:window|set_focus').length, 2);
    assert.deepEqual(lab.errors, []);
  });
});

async function expectWindow(label) {
  for (let i = 0; i < 1200 && !lab.windows.has(label); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(lab.windows.has(label), `a window labelled ${label} opened`);
}
