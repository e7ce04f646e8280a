// Small tests of key events.

export function isEscape(e: KeyboardEvent): boolean {
  return e.key === 'Escape' && !e.defaultPrevented;
}

/** True when the key's target is not inside an input, text area or editable element. */
export function outsideTextField(e: Event): boolean {
  const t = e.target;
  if (!(t instanceof Element)) return true;
  return !t.closest('input, textarea, [contenteditable]:not([contenteditable="false"])');
}
