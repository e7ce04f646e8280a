// A page-wide count of open confirmation dialogs; pages pause keyboard forwarding while it is
// above zero.

type Subscriber = (count: number) => void;

let count = 0;
const subscribers = new Set<Subscriber>();

function set(next: number) {
  count = next;
  for (const s of subscribers) s(count);
}

export const openConfirms = {
  subscribe(fn: Subscriber): () => void {
    subscribers.add(fn);
    fn(count);
    return () => subscribers.delete(fn);
  },
  /** Counts one dialog as open; the returned function counts it closed (once). */
  hold(): () => void {
    set(count + 1);
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      set(count - 1);
    };
  }
};
