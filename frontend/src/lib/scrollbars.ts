// Overlay scrollbars: an element of class "tl-scroll-auto" shows its thumb while it scrolls and
// for 900 ms after.
const HIDE_AFTER_MS = 900;

/** Makes the element repaint its scrollbar without moving its content. */
function repaint(el: HTMLElement) {
  const top = el.scrollTop;
  const left = el.scrollLeft;
  const overflow = el.style.overflow;
  el.style.overflow = 'hidden';
  void el.offsetWidth;
  el.style.overflow = overflow;
  el.scrollTop = top;
  el.scrollLeft = left;
}

export function overlayScrollbars(doc: Document = document): () => void {
  const timers = new Map<HTMLElement, ReturnType<typeof setTimeout>>();
  const onScroll = (e: Event) => {
    const el = e.target;
    if (!(el instanceof HTMLElement) || !el.classList.contains('tl-scroll-auto')) return;
    const pending = timers.get(el);
    if (pending === undefined) {
      el.classList.add('tl-scrolling');
      repaint(el);
    } else {
      clearTimeout(pending);
    }
    timers.set(
      el,
      setTimeout(() => {
        timers.delete(el);
        el.classList.remove('tl-scrolling');
        repaint(el);
      }, HIDE_AFTER_MS)
    );
  };
  doc.addEventListener('scroll', onScroll, { capture: true, passive: true });
  return () => {
    doc.removeEventListener('scroll', onScroll, { capture: true });
    for (const t of timers.values()) clearTimeout(t);
    timers.clear();
  };
}
