import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { page, userEvent } from 'vitest/browser';
import { cleanup, render } from 'vitest-browser-svelte';
import { setLanguage } from '$lib/i18n';
import ComboBox from './ComboBox.svelte';
import ConfirmFixture from './fixtures/ConfirmFixture.svelte';
import DialogStack from './fixtures/DialogStack.svelte';
import InputField from './InputField.svelte';

beforeAll(() => setLanguage('en'));
afterEach(() => cleanup());

const items = [
  { value: 'a', label: 'Alpha' },
  { value: 'b', label: 'Beta', description: 'second letter' },
  { value: 'g', label: 'Gamma' },
  { value: 'd', label: 'Delta', disabled: true }
];

const options = () => [...document.querySelectorAll('[role="option"] .truncate:first-child')].map((o) => o.textContent!.trim());
const settle = () => new Promise((r) => setTimeout(r, 20));

describe('Dialog', () => {
  it('Escape closes only the upper of two dialogs', async () => {
    const log: string[] = [];
    render(DialogStack, { log });
    await userEvent.keyboard('{Escape}');
    await vi.waitFor(() => expect(log).toEqual(['inner']));
    await settle();
    expect(log).toEqual(['inner']);
    // the next Escape goes to the dialog below once the upper one has gone
    await vi.waitFor(() => expect(document.querySelector('[data-testid="inner"]')).toBeNull());
    await userEvent.keyboard('{Escape}');
    await vi.waitFor(() => expect(log).toEqual(['inner', 'outer']));
  });

  it('Escape first closes an open combo box inside, then the dialog', async () => {
    const log: string[] = [];
    render(DialogStack, { log, withInner: false });
    await page.getByRole('combobox', { name: 'fruit' }).click();
    expect(options()).toEqual(['Alpha', 'Beta']);
    await userEvent.keyboard('{Escape}');
    await settle();
    expect(options()).toEqual([]);
    expect(log).toEqual([]);
    await userEvent.keyboard('{Escape}');
    await vi.waitFor(() => expect(log).toEqual(['outer']));
  });

  it('Tab and Shift+Tab wrap around inside the dialog', async () => {
    render(DialogStack, { log: [], withInner: false });
    const last = page.getByRole('button', { name: 'last' });
    (last.element() as HTMLElement).focus();
    await userEvent.tab();
    expect(document.activeElement).toBe(page.getByRole('combobox', { name: 'fruit' }).element());
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(last.element());
  });
});

describe('ConfirmDialog', () => {
  it.each([
    ['Enter in its text input confirms', 'reason', '{Enter}', ['confirm']],
    ['Space in its text input does not', 'reason', ' ', []],
    ['Enter on its combo box does not', 'choice', '{Enter}', []]
  ])('%s', async (_name, field, key, expected) => {
    const log: string[] = [];
    render(ConfirmFixture, { log });
    await page.getByRole(field === 'choice' ? 'combobox' : 'textbox', { name: field }).click();
    await userEvent.keyboard(key);
    await settle();
    expect(log).toEqual(expected);
  });

  it('Space outside any control confirms; Escape cancels', async () => {
    const log: string[] = [];
    render(ConfirmFixture, { log });
    (document.activeElement as HTMLElement | null)?.blur();
    await userEvent.keyboard(' ');
    expect(log).toEqual(['confirm']);
    await userEvent.keyboard('{Escape}');
    await vi.waitFor(() => expect(log).toEqual(['confirm', 'cancel']));
  });
});

describe('ComboBox', () => {
  function combo(props: Record<string, unknown> = {}) {
    const changes: string[] = [];
    render(ComboBox, { items, readonly: false, ariaLabel: 'letter', onChange: (v: string) => changes.push(v), ...props });
    return { input: page.getByRole('combobox', { name: 'letter' }), changes };
  }

  it('typing filters by label or description, ignoring case; Enter picks the first match', async () => {
    const { input, changes } = combo();
    await input.click();
    await userEvent.keyboard('SECOND');
    expect(options()).toEqual(['Beta']);
    await userEvent.keyboard('{Enter}');
    expect(changes).toEqual(['b']);
    expect((input.element() as HTMLInputElement).value).toBe('Beta');
  });

  it('arrows skip disabled items; an empty filter says so', async () => {
    const { input, changes } = combo();
    await input.click();
    await userEvent.keyboard('{ArrowDown}{ArrowDown}{ArrowDown}{Enter}');
    expect(changes).toEqual(['g']);
    await input.click();
    await userEvent.keyboard('zzz');
    expect(document.querySelector('[role="listbox"]')!.textContent).toContain('No results');
  });

  it.each([
    ['free text with Enter', true, 'Omega{Enter}', ['Omega']],
    ['free text refused with Enter', false, 'Omega{Enter}', []],
    ['leaving with a label in another case', true, 'gamma{Tab}', ['g']],
    ['leaving with one item left', false, 'lph{Tab}', ['a']],
    ['leaving with free text', true, 'Om{Tab}', ['Om']],
    ['leaving with text that matches nothing', false, 'Om{Tab}', []]
  ])('%s', async (_name, freeText, keys, expected) => {
    const { input, changes } = combo({ freeText });
    await input.click();
    await userEvent.keyboard(keys);
    expect(changes).toEqual(expected);
  });

  it('calls onChange only when the value really changes', async () => {
    const { input, changes } = combo({ value: 'a' });
    await input.click();
    await userEvent.keyboard('{Enter}');
    expect(changes).toEqual([]);
  });
});

describe('InputField', () => {
  it.each([
    ['-5 without negatives', {}, '-5', '0'],
    ['0 with min 1', { min: 1 }, '0', '1'],
    ['9 with max 5', { max: 5 }, '9', '5'],
    ['-5 with negatives', { allowNegative: true }, '-5', '-5'],
    ['empty allowed', { allowEmpty: true }, '', ''],
    ['abc', {}, '', '0']
  ])('a number field left with %s', async (_name, props, typed, shown) => {
    render(InputField, { type: 'number', placeholder: 'n', ...props });
    const input = page.getByPlaceholder('n');
    await input.fill(typed);
    (input.element() as HTMLInputElement).blur();
    expect((input.element() as HTMLInputElement).value).toBe(shown);
  });

  it('a decimal field blocks letters and a second separator', async () => {
    render(InputField, { inputmode: 'decimal', placeholder: 'd' });
    const input = page.getByPlaceholder('d');
    await input.click();
    await userEvent.keyboard('1a.2,3-');
    expect((input.element() as HTMLInputElement).value).toBe('1.23');
  });
});
