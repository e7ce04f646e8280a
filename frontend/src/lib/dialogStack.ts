// The open dialogs, bottom to top; only the topmost one handles Escape and Enter.
const stack: Element[] = [];

export function pushDialog(el: Element): () => void {
  stack.push(el);
  return () => {
    const i = stack.indexOf(el);
    if (i >= 0) stack.splice(i, 1);
  };
}

export const isTopDialog = (el: Element | null | undefined): boolean => !!el && stack[stack.length - 1] === el;
