// The typing box of the touch layout: text sent as keys, the keys typed in the box that go to
// the host instead of into the box, and the box's input kind for the host's focused field.
import type { InputEvent, KeyLike } from '../session-input/keys';

const key = (k: string, down: boolean): InputEvent => ({ Key: { key: k, down } });
const stroke = (k: string): InputEvent[] => [key(k, true), key(k, false)];

/** The text split into what a person sees as characters (one code point each without a segmenter). */
export function graphemes(text: string): string[] {
  const Seg = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (!Seg) return [...text];
  return [...new Seg(undefined, { granularity: 'grapheme' }).segment(text)].map((s) => s.segment);
}

/** The key strokes of the typed text, followed by Enter. */
export function textKeys(text: string): InputEvent[] {
  const out: InputEvent[] = [];
  for (const g of graphemes(text)) {
    if (g === '\u2028') out.push(key('Shift', true), ...stroke('Enter'), key('Shift', false));
    else if (g === '\t') out.push(...stroke('Tab'));
    else if (g === '\n' || g === '\r' || g === '\r\n') out.push(...stroke('Enter'));
    else out.push(...stroke(g));
  }
  out.push(...stroke('Enter'));
  return out;
}

const EDIT_KEYS = new Set(['Enter', 'Backspace', 'Delete', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown']);
const oneChar = (k: string) => [...k].length === 1;

export type BoxKey = { kind: 'box' } | { kind: 'key'; key: string } | { kind: 'combo'; mods: string[]; key: string };

/** What a key typed in the box does: stays in the box, goes to the host, or goes as a combination. */
export function boxKey(e: KeyLike, empty: boolean, hostMac: boolean): BoxKey {
  if (e.isComposing || e.keyCode === 229) return { kind: 'box' };
  const toHost = e.key === 'Tab' || e.key === 'Escape' || (empty && EDIT_KEYS.has(e.key));
  const combo = e.ctrlKey || e.metaKey || (e.altKey && !oneChar(e.key)) || (e.shiftKey && !oneChar(e.key) && toHost);
  if (combo && !['Control', 'Alt', 'Shift', 'Meta'].includes(e.key)) {
    const asControl = !hostMac && e.metaKey && !e.ctrlKey && /^[A-Za-z0-9]$/.test(e.key);
    const mods: string[] = [];
    if (e.ctrlKey || asControl) mods.push('Control');
    if (e.altKey) mods.push('Alt');
    if (e.shiftKey) mods.push('Shift');
    if (e.metaKey && !asControl) mods.push('Meta');
    return { kind: 'combo', mods, key: e.key };
  }
  return toHost ? { kind: 'key', key: e.key } : { kind: 'box' };
}

export function comboKeys(mods: string[], k: string): InputEvent[] {
  return [...mods.map((m) => key(m, true)), ...stroke(k), ...[...mods].reverse().map((m) => key(m, false))];
}

/** The key an edit intent of an empty box stands for. */
export function intentKey(inputType: string): string | null {
  switch (inputType) {
    case 'deleteContentBackward':
      return 'Backspace';
    case 'deleteContentForward':
      return 'Delete';
    case 'insertLineBreak':
    case 'insertParagraph':
      return 'Enter';
    default:
      return null;
  }
}

export interface BoxKind {
  secret: boolean;
  inputmode: 'decimal' | 'text';
  autocapitalize: 'sentences' | 'none';
}

/** The box's input kind for the host's focused field ("secret", "number", "text", "none" …). */
export function boxKind(field: string | null | undefined): BoxKind {
  return {
    secret: field === 'secret',
    inputmode: field === 'number' ? 'decimal' : 'text',
    autocapitalize: field === 'text' || field === 'none' || !field ? 'sentences' : 'none'
  };
}

/** iPhone, iPad and iPod browsers (and iPads that call themselves a Mac) open the keyboard only from a tap. */
export function keyboardNeedsTap(userAgent: string, maxTouchPoints: number): boolean {
  return /iphone|ipad|ipod/i.test(userAgent) || (userAgent.includes('Macintosh') && maxTouchPoints > 0);
}
