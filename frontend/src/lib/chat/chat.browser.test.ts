import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { page, userEvent } from 'vitest/browser';
import { cleanup, render } from 'vitest-browser-svelte';
import { setLanguage } from '$lib/i18n';
import ChatInput from './ChatInput.svelte';
import ChatLog from './ChatLog.svelte';

beforeAll(() => setLanguage('en'));
afterEach(() => cleanup());

const field = () => page.getByRole('textbox', { name: 'Write a message…' });
const fieldValue = () => (field().element() as HTMLTextAreaElement).value;

describe('ChatInput', () => {
  it('Enter sends the trimmed text and empties the field; Shift+Enter makes a new line', async () => {
    const sent: string[] = [];
    render(ChatInput, { onsend: (text: string) => void sent.push(text) });
    await field().click();
    await userEvent.keyboard('  hi{Shift>}{Enter}{/Shift}there  {Enter}');
    expect(sent).toEqual(['hi\nthere']);
    expect(fieldValue()).toBe('');
    expect(document.activeElement).toBe(field().element());
  });

  it('Enter while an input method composes does not send', async () => {
    const sent: string[] = [];
    render(ChatInput, { onsend: (text: string) => void sent.push(text) });
    await field().fill('かな');
    field().element().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
    expect(sent).toEqual([]);
    expect(fieldValue()).toBe('かな');
  });

  it.each([
    ['a refused line stays in the field', { onsend: () => false }, 'wait', 'wait'],
    ['blanks never go', { onsend: () => true }, '   ', '   ']
  ])('%s', async (_, props, typed, left) => {
    let calls = 0;
    render(ChatInput, { onsend: () => (calls++, props.onsend()) });
    await field().fill(typed);
    await userEvent.keyboard('{Enter}');
    expect(fieldValue()).toBe(left);
    expect(calls).toBe(typed.trim() ? 1 : 0);
    expect((page.getByRole('button', { name: 'Send' }).element() as HTMLButtonElement).disabled).toBe(!typed.trim());
  });

  it('a disabled input sends nothing', async () => {
    const sent: string[] = [];
    render(ChatInput, { onsend: (text: string) => void sent.push(text), disabled: true });
    expect((field().element() as HTMLTextAreaElement).disabled).toBe(true);
    expect((page.getByRole('button', { name: 'Send' }).element() as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('ChatLog', () => {
  const lines = [
    { text: 'from the viewer', at: 1_000_000, mine: false },
    { text: 'from the host', at: 1_000_000 + 60_000, mine: true },
    { text: 'later', at: 1_000_000 + 10 * 60_000, mine: false }
  ];

  it.each([
    ['on the host side', true, ['orange', 'sky', 'orange']],
    ['on the viewer side', false, ['sky', 'orange', 'sky']]
  ])('%s, lines written at the host are blue', (_, host, colours) => {
    render(ChatLog, { lines, host });
    const shown = [...document.querySelectorAll('[data-chat-line]')];
    expect(shown.map((l) => (l.className.includes('bg-sky') ? 'sky' : 'orange'))).toEqual(colours);
    expect(document.querySelectorAll('[data-chat-time]').length).toBe(2);
  });

  it('an empty log shows its text', () => {
    render(ChatLog, { lines: [], empty: 'No messages yet' });
    expect(document.querySelector('[role="log"]')!.textContent!.trim()).toBe('No messages yet');
  });
});
