// Window drag regions of frameless windows: a press of the primary button on the region (not on
// one of its controls) moves the window, a double click toggles its maximised state.
import { currentWindow } from '$lib/bridge';

const CONTROLS = 'button, a, input, textarea, select, [role="button"], [role="switch"], [data-no-drag]';

export function dragRegion(node: HTMLElement, enabled: boolean = true) {
  let on = enabled;
  const down = (e: MouseEvent) => {
    if (!on || e.button !== 0 || e.detail > 1) return;
    if (e.target instanceof Element && e.target.closest(CONTROLS)) return;
    e.preventDefault();
    void currentWindow().startDragging().catch(() => {});
  };
  const double = (e: MouseEvent) => {
    if (!on || (e.target instanceof Element && e.target.closest(CONTROLS))) return;
    void currentWindow().toggleMaximize().catch(() => {});
  };
  node.addEventListener('mousedown', down);
  node.addEventListener('dblclick', double);
  return {
    update(next: boolean = true) {
      on = next;
    },
    destroy() {
      node.removeEventListener('mousedown', down);
      node.removeEventListener('dblclick', double);
    }
  };
}
