// The bars' own tooltips: unlike the web engine's, they go away when their button is pressed,
// on any key, and as soon as a menu, a list or a dialog opens, and they never show over one.
import type { ActionReturn } from 'svelte/action';

const DELAY_MS = 500;
const GAP = 6;
const EDGE = 8;
const LAYERS = '[role="menu"], [role="listbox"], [role="dialog"], dialog[open]';

interface Shown {
  hide(): void;
  anchor: HTMLElement;
}
let shown: Shown | null = null;
let watcher: MutationObserver | null = null;

const hideShown = () => shown?.hide();

/** Whether a menu, list or dialog is open that does not hold `anchor` itself. */
function layerOver(anchor: HTMLElement): boolean {
  for (const layer of document.querySelectorAll(LAYERS)) if (!layer.contains(anchor)) return true;
  return false;
}

function watch(on: boolean): void {
  if (on && !watcher) {
    window.addEventListener('pointerdown', hideShown, true);
    window.addEventListener('keydown', hideShown, true);
    window.addEventListener('blur', hideShown);
    watcher = new MutationObserver(() => {
      if (shown && (!shown.anchor.isConnected || layerOver(shown.anchor))) shown.hide();
    });
    watcher.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['open', 'role'] });
  } else if (!on && watcher) {
    window.removeEventListener('pointerdown', hideShown, true);
    window.removeEventListener('keydown', hideShown, true);
    window.removeEventListener('blur', hideShown);
    watcher.disconnect();
    watcher = null;
  }
}

/** `use:tooltip={text}`: shows `text` under (or over) the element while the pointer rests on it. */
export function tooltip(node: HTMLElement, text: string | null | undefined): ActionReturn<string | null | undefined> {
  let label = text ?? '';
  let tip: HTMLDivElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // a press keeps the tip away until the pointer leaves and comes back
  let pressed = false;

  const self: Shown = { hide, anchor: node };

  function hide(): void {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
    if (shown === self) {
      shown = null;
      watch(false);
    }
  }

  function place(): void {
    if (!tip) return;
    const a = node.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const left = Math.min(Math.max(a.left + a.width / 2 - w / 2, EDGE), window.innerWidth - EDGE - w);
    const below = a.bottom + GAP + h <= window.innerHeight - EDGE;
    tip.style.left = `${left}px`;
    tip.style.top = `${below ? a.bottom + GAP : Math.max(a.top - GAP - h, EDGE)}px`;
  }

  function show(): void {
    timer = undefined;
    if (!label || pressed || !node.isConnected || layerOver(node)) return;
    shown?.hide();
    tip = document.createElement('div');
    tip.setAttribute('role', 'tooltip');
    tip.dataset.tooltip = '';
    Object.assign(tip.style, {
      position: 'fixed',
      zIndex: '9999',
      pointerEvents: 'none',
      maxWidth: '20rem',
      padding: '0.25rem 0.5rem',
      borderRadius: '0.375rem',
      background: 'rgb(23 23 23 / 0.9)',
      color: 'white',
      fontSize: '0.75rem',
      lineHeight: '1rem'
    });
    tip.textContent = label;
    document.body.appendChild(tip);
    place();
    shown = self;
    watch(true);
  }

  const enter = () => {
    pressed = false;
    clearTimeout(timer);
    if (!tip) timer = setTimeout(show, DELAY_MS);
  };
  const leave = () => {
    pressed = false;
    hide();
  };
  const press = () => {
    pressed = true;
    hide();
  };

  node.addEventListener('pointerenter', enter);
  node.addEventListener('pointerleave', leave);
  node.addEventListener('pointerdown', press);
  node.addEventListener('click', press);

  return {
    update(next) {
      label = next ?? '';
      if (tip) {
        if (label) {
          tip.textContent = label;
          place();
        } else hide();
      }
    },
    destroy() {
      hide();
      node.removeEventListener('pointerenter', enter);
      node.removeEventListener('pointerleave', leave);
      node.removeEventListener('pointerdown', press);
      node.removeEventListener('click', press);
    }
  };
}
