// Page-level helpers of the main window's page: a bag of subscriptions, a serial queue, the
// file-open dialog, a drop zone for files dragged onto the window, and a shared size observer.
import { invoke, listen, type Unlisten } from './bridge';

/** Collects release functions that arrive later; once closed, late arrivals release at once. */
export class SubscriptionBag {
  private releases: Unlisten[] = [];
  private closed = false;

  add(pending: Promise<Unlisten> | Unlisten): void {
    Promise.resolve(pending).then(
      (release) => {
        if (this.closed) release();
        else this.releases.push(release);
      },
      () => {}
    );
  }

  close(): void {
    this.closed = true;
    const all = this.releases;
    this.releases = [];
    for (const r of all) {
      try {
        r();
      } catch {
        // a failed release leaves nothing to do
      }
    }
  }
}

/** Runs each task after the previous one settled, whatever its outcome. */
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T> | T): Promise<T> {
    const result = this.tail.then(task, task);
    this.tail = result.catch(() => {});
    return result;
  }
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
  title?: string;
  defaultPath?: string;
}

/** The shell's file-open dialog: one path, several, or none when cancelled. */
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

interface DragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

export interface DropZoneHandlers {
  onOver?: (inside: boolean) => void;
  onDrop: (paths: string[]) => void;
}

const inside = (el: Element, p?: { x: number; y: number }) => {
  if (!p) return false;
  const r = el.getBoundingClientRect();
  const scale = window.devicePixelRatio || 1;
  const x = p.x / scale;
  const y = p.y / scale;
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
};

/** Follows the web view's file drag events for one element. */
export async function dropZone(el: Element, { onOver, onDrop }: DropZoneHandlers): Promise<Unlisten> {
  const bag = new SubscriptionBag();
  bag.add(listen<DragPayload>('drag-enter', (e) => onOver?.(inside(el, e.payload.position))));
  bag.add(listen<DragPayload>('drag-over', (e) => onOver?.(inside(el, e.payload.position))));
  bag.add(listen('drag-leave', () => onOver?.(false)));
  bag.add(
    listen<DragPayload>('drag-drop', (e) => {
      onOver?.(false);
      const paths = e.payload.paths ?? [];
      if (paths.length > 0 && inside(el, e.payload.position)) onDrop(paths);
    })
  );
  return () => bag.close();
}

type SizeCallback = (entry: ResizeObserverEntry) => void;
const watchers = new Map<Element, Set<SizeCallback>>();
let observer: ResizeObserver | null = null;

/** Calls back with `prop` of the element's box (for example its height) whenever it changes. */
export function observeSize(el: Element, prop: 'width' | 'height', callback: (value: number) => void): Unlisten {
  observer ??= new ResizeObserver((entries) => {
    for (const entry of entries) for (const cb of watchers.get(entry.target) ?? []) cb(entry);
  });
  let last: number | undefined;
  const cb: SizeCallback = (entry) => {
    const v = entry.contentRect[prop];
    if (v === last) return;
    last = v;
    callback(v);
  };
  let set = watchers.get(el);
  if (!set) {
    set = new Set();
    watchers.set(el, set);
    observer.observe(el);
  }
  set.add(cb);
  return () => {
    set.delete(cb);
    if (set.size === 0) {
      watchers.delete(el);
      observer?.unobserve(el);
    }
  };
}
