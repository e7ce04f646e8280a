import { afterEach, expect, it, vi } from 'vitest';
import { userEvent } from 'vitest/browser';
import { cleanup, render } from 'vitest-browser-svelte';
import TabStripFixture from './fixtures/TabStripFixture.svelte';
import type { TabItem } from './TabStrip.svelte';

afterEach(() => cleanup());

const items: TabItem[] = [
  { key: 'a', label: 'Alpha', count: 0 },
  { key: 'b', label: 'Beta', disabled: true },
  { key: 'c', label: 'Gamma', count: 3, tone: 'warning' },
  { key: 'd', label: 'Delta', tag: 'new' }
];

function strip(props: Partial<{ hideZeroCount: boolean; ariaTablist: boolean }> = {}) {
  const selected: string[] = [];
  render(TabStripFixture, { items, selected, ...props });
  return selected;
}

const focusedTab = () => (document.activeElement as HTMLElement | null)?.dataset.tab;

it('as a tab list, the arrows wrap over the enabled tabs, Home and End jump, only the active tab is reachable', async () => {
  const selected = strip({ ariaTablist: true });
  expect(document.querySelector('[role=tablist]')).not.toBeNull();
  expect([...document.querySelectorAll('[role=tab]')].map((t) => t.getAttribute('tabindex'))).toEqual([null, '-1', '-1', '-1']);
  (document.querySelector('[data-tab="a"]') as HTMLElement).focus();
  await userEvent.keyboard('{ArrowRight}');
  await vi.waitFor(() => expect(focusedTab()).toBe('c'));
  await userEvent.keyboard('{ArrowDown}{ArrowRight}');
  await vi.waitFor(() => expect(focusedTab()).toBe('a'));
  await userEvent.keyboard('{ArrowLeft}');
  await vi.waitFor(() => expect(focusedTab()).toBe('d'));
  await userEvent.keyboard('{Home}');
  await vi.waitFor(() => expect(focusedTab()).toBe('a'));
  await userEvent.keyboard('{End}');
  await vi.waitFor(() => expect(focusedTab()).toBe('d'));
  expect(selected).toEqual(['c', 'd', 'a', 'd', 'a', 'd']);
  expect(document.querySelector('[data-tab="d"]')!.getAttribute('aria-selected')).toBe('true');
});

it('a disabled tab is not chosen; counts show unless zero ones are hidden; a warning count is red', async () => {
  const selected = strip({ hideZeroCount: true });
  (document.querySelector('[data-tab="b"]') as HTMLElement).click();
  expect(selected).toEqual([]);
  expect(document.querySelector('[data-tab="a"]')!.textContent!.trim()).toBe('Alpha');
  const warning = document.querySelector('[data-tab="c"] .bg-red-600');
  expect(warning?.textContent).toBe('3');
  cleanup();
  strip();
  expect(document.querySelector('[data-tab="a"]')!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Alpha 0');
});
