import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { page, userEvent } from 'vitest/browser';
import { cleanup, render } from 'vitest-browser-svelte';
import { setLanguage } from '$lib/i18n';
import { FakeBridge } from '$lib/testing/fakeBridge';
import DevicePanel from './DevicePanel.svelte';
import type { ErrandAsk, ErrandReply } from './errands';

const WIN = { id: 444555666, alias: 'Office PC', hostName: 'desk-01', os: 'windows', savedPassword: true, wakeable: false };
const DONE: ErrandReply = { kind: 'done', ok: true, reason: '' };
const app = (id: number, name: string) => ({ id, name, icon: null, memory: 300 * 1024 * 1024, cpu: 2, runtime: 7200 });

type Answer = (ask: ErrandAsk) => ErrandReply | undefined;
let fake: FakeBridge;

// Answers each ask with `own` when it has an answer for it, else with a plain reply.
function answer(own: Answer = () => undefined) {
  fake.on('errand', (args: { asks: ErrandAsk[] }) =>
    args.asks.map((ask) => {
      const mine = own(ask);
      if (mine) return mine;
      if (ask.kind === 'screenshot') return { kind: 'screenshot', picture: null };
      if (ask.kind === 'running') return { kind: 'running', apps: [app(7, 'Mail')] };
      if (ask.kind === 'installed') return { kind: 'installed', apps: [] };
      if (ask.kind === 'health') return { kind: 'health', cpu: 1, gpu: 1, ramUsed: 0, ramTotal: 1, diskUsed: 0, diskTotal: 1, cpuTemp: null, gpuTemp: null, uptime: 1 };
      return DONE;
    })
  );
}

const asksOf = () => fake.callsOf('errand').map((c) => (c.args.asks as ErrandAsk[]).map((a) => a.kind).join(','));

function mount() {
  const calls = { close: 0 };
  render(DevicePanel, {
    device: WIN,
    name: 'Office PC',
    onclose: () => (calls.close += 1),
    onConnect: () => {},
    onRun: () => {}
  });
  return calls;
}

beforeAll(() => setLanguage('en'));
beforeEach(() => {
  fake = new FakeBridge();
  (window as unknown as { __TESSALINE__: FakeBridge }).__TESSALINE__ = fake;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (window as unknown as { __TESSALINE__?: FakeBridge }).__TESSALINE__;
});

describe('DevicePanel', () => {
  it('Escape closes the power menu first, then the panel; Ctrl+K opens the apps search', async () => {
    answer();
    const calls = mount();
    await vi.waitFor(() => expect(asksOf()).toEqual(['screenshot,running,health']));
    await page.getByRole('button', { name: 'Power' }).click();
    await expect.element(page.getByRole('menuitem', { name: 'Restart' })).toBeVisible();
    await userEvent.keyboard('{Escape}');
    await expect.element(page.getByRole('menuitem', { name: 'Restart' })).not.toBeInTheDocument();
    expect(calls.close).toBe(0);
    await userEvent.keyboard('{Control>}k{/Control}');
    await vi.waitFor(() => expect(document.activeElement?.getAttribute('aria-label')).toBe('Search programs…'));
    expect(page.getByRole('tab', { name: 'Apps' }).element().getAttribute('aria-selected')).toBe('true');
    await vi.waitFor(() => expect(asksOf()).toEqual(['screenshot,running,health', 'installed,programs']));
    (document.activeElement as HTMLElement).blur();
    await userEvent.keyboard('{Escape}');
    expect(calls.close).toBe(1);
  });

  it('a program that does not close leaves a note, which goes after 5 s', async () => {
    answer((ask) => (ask.kind === 'quit' ? { kind: 'done', ok: false, reason: 'refused' } : undefined));
    mount();
    const close = page.getByRole('button', { name: 'Close', exact: true });
    await expect.element(close).toBeEnabled();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    (close.element() as HTMLButtonElement).click();
    await vi.advanceTimersByTimeAsync(50);
    const note = () => document.querySelector('[data-panel-note]')?.textContent?.trim() ?? null;
    expect(note()).toBe("Mail didn't close; it may have unsaved work.");
    expect(fake.callsOf('errand')[1].args.asks).toEqual([{ kind: 'quit', pid: 7 }, { kind: 'running' }]);
    await vi.advanceTimersByTimeAsync(4900);
    expect(note()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(100);
    expect(note()).toBeNull();
  });

  it.each([
    [true, 'Zoom removed.'],
    [false, "Zoom couldn't be removed."]
  ])('uninstalling a matching program (ok %s) reads "%s"', async (ok, text) => {
    let removed = false;
    answer((ask) => {
      if (ask.kind === 'installed') return { kind: 'installed', apps: removed ? [] : [app(1, 'Zoom')] };
      if (ask.kind === 'programs') return { kind: 'rows', rows: removed ? [] : [{ key: 'zoom-64', name: 'Zoom Workplace (64-bit)', detail: '' }] };
      if (ask.kind === 'uninstall') {
        removed = ok;
        return { kind: 'done', ok, reason: ok ? '' : 'failed' };
      }
      return undefined;
    });
    mount();
    await page.getByRole('tab', { name: 'Apps' }).click();
    await page.getByRole('button', { name: 'Uninstall' }).click();
    await expect.element(page.getByRole('heading', { name: 'Uninstall Zoom?' })).toBeVisible();
    await page.getByRole('dialog').getByRole('button', { name: 'Uninstall' }).click();
    await expect.element(page.getByText(text)).toBeVisible();
    expect(fake.callsOf('errand').at(-1)!.args.asks).toEqual([{ kind: 'uninstall', key: 'zoom-64' }, { kind: 'programs' }, { kind: 'installed' }]);
    expect(document.querySelector('[data-uninstall]') !== null).toBe(!ok);
  });
});
