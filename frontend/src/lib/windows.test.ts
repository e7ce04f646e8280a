import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from './testing/fakeBridge';
import { closeWindow, keepSettingsTab, openSettingsWindow, parseSettingsTab, settingsUrl } from './windows';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('settings tabs', () => {
  it.each([
    ['sound', '/settings?tab=sound'],
    [null, '/settings'],
    ['', '/settings']
  ])('settingsUrl(%s) = %s', (tab, url) => expect(settingsUrl(tab)).toBe(url));

  it.each([
    ['?tab=sound', 'sound'],
    ['tab=integrations', 'integrations'],
    ['?tab=Sound', null],
    ['?tab=billing', null],
    ['', null]
  ])('parseSettingsTab(%s) = %s', (q, tab) => expect(parseSettingsTab(q)).toBe(tab));

  it.each([
    [null, ['general'], true, null],
    ['members', ['general'], false, 'members'],
    ['members', ['general', 'members'], true, 'members'],
    ['members', ['general'], true, 'general']
  ] as const)('keepSettingsTab(%s, %o, known %s) = %s', (tab, allowed, known, out) =>
    expect(keepSettingsTab(tab, allowed, known, 'general')).toBe(out)
  );
});

describe('windows', () => {
  it('closeWindow hides the window and destroys it 300 ms later', async () => {
    vi.useFakeTimers();
    const fake = new FakeBridge('history').on('plugin:window|hide', () => null).on('plugin:window|destroy', () => null);
    vi.stubGlobal('window', { __TESSALINE__: fake });
    await closeWindow();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['plugin:window|hide']);
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.callsOf('plugin:window|destroy')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf('plugin:window|destroy').map((c) => c.args)).toEqual([{ label: 'history' }]);
  });

  it('openSettingsWindow makes the window once, then switches its tab and brings it forward', async () => {
    const labels = ['main'];
    const fake = new FakeBridge('main')
      .on('plugin:window|get_all_windows', () => [...labels])
      .on('plugin:webview|create_webview_window', (a) => void labels.push(a.options.label));
    for (const op of ['show', 'unminimize', 'set_focus']) fake.on(`plugin:window|${op}`, () => null);
    vi.stubGlobal('window', { __TESSALINE__: fake });

    await openSettingsWindow('Settings', 'sound');
    const created = fake.callsOf('plugin:webview|create_webview_window');
    expect(created).toHaveLength(1);
    expect(created[0].args.options).toMatchObject({
      label: 'settings',
      url: '/settings?tab=sound',
      width: 880,
      height: 820,
      minWidth: 440,
      minHeight: 480,
      visible: false,
      transparent: true
    });

    await openSettingsWindow('Settings', 'account');
    expect(fake.callsOf('plugin:webview|create_webview_window')).toHaveLength(1);
    const after = fake.calls.slice(fake.calls.indexOf(created[0]) + 1).map((c) => c.cmd);
    expect(after).toEqual([
      'plugin:window|get_all_windows',
      'plugin:event|emit_to',
      'plugin:window|show',
      'plugin:window|unminimize',
      'plugin:window|set_focus'
    ]);
    expect(fake.callsOf('plugin:event|emit_to')[0].args).toEqual({ target: 'settings', event: 'settings-show-tab', payload: 'account' });
  });
});
