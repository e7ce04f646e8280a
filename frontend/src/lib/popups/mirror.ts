// The host's popup menus and dialogs mirrored by small frameless windows of their own, placed over
// the viewer's picture where the popups sit on the host, so that menus reaching past the picture
// can still be clicked. The main window keeps one `PopupMirror` per session view; each popup
// window runs the popup page, which announces itself, shows the picture it is sent and sends its
// pointer, wheel and key input back.
import { AppWindow, createWebviewWindow, emit, emitTo, invoke, listen, type Unlisten } from '../bridge';
import type { HostPopup } from '../pageEvents';
import { mapPopupRect, type Rect, type Size } from './rects';

export type PopupInput =
  | { kind: 'move'; x: number; y: number }
  | { kind: 'button'; x: number; y: number; button: 'Left' | 'Middle' | 'Right'; down: boolean }
  | { kind: 'wheel'; deltaX: number; deltaY: number; deltaMode: number }
  | { kind: 'key'; down: boolean; key: string; code: string; ctrl: boolean; shift: boolean; alt: boolean; meta: boolean };

export const popupLabel = (id: number | string): string => `popup-${id}`;

const sameRect = (a: Rect, b: Rect) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

const windowOp = (label: string, name: string, value: unknown) => invoke<void>(`plugin:window|${name}`, { label, value });

export class PopupMirror {
  private readonly open = new Map<string, Rect>();
  private readonly unlisten: Unlisten[] = [];
  private closed = false;

  constructor(
    private readonly image: (id: string) => string | null | undefined,
    onInput: (id: number, input: PopupInput) => void
  ) {
    const keep = (p: Promise<Unlisten>) =>
      void p.then(
        (off) => {
          if (this.closed) off();
          else this.unlisten.push(off);
        },
        () => {}
      );
    keep(listen<{ id: number | string }>('popup-ready', (e) => this.send(String(e.payload?.id))));
    keep(
      listen<{ id: number | string; input: PopupInput }>('popup-input', (e) => {
        const p = e.payload;
        if (!p || this.closed || !this.open.has(String(p.id))) return;
        onInput(Number(p.id), p.input);
      })
    );
  }

  /** Opens, moves and closes the windows for `list`; no picture rectangle closes them all. */
  sync(list: readonly HostPopup[], main: Size, picture: Rect | null): void {
    const listed = new Map(list.map((p) => [String(p.id), p]));
    for (const id of [...this.open.keys()]) {
      if (picture && listed.has(id)) continue;
      this.open.delete(id);
      void new AppWindow(popupLabel(id)).destroy().catch(() => {});
    }
    if (!picture || this.closed) return;
    for (const popup of list) {
      const id = String(popup.id);
      const r = mapPopupRect(popup, main, picture);
      const was = this.open.get(id);
      this.open.set(id, r);
      const label = popupLabel(id);
      if (was) {
        if (sameRect(was, r)) continue;
        void windowOp(label, 'set_position', { x: r.x, y: r.y }).catch(() => {});
        void windowOp(label, 'set_size', { width: r.width, height: r.height }).catch(() => {});
        continue;
      }
      void createWebviewWindow(label, {
        url: `/popup?id=${encodeURIComponent(id)}`,
        title: popup.title,
        x: r.x,
        y: r.y,
        width: r.width,
        height: r.height,
        decorations: false,
        resizable: false,
        skipTaskbar: true,
        parent: 'main',
        focus: popup.dialog,
        acceptFirstMouse: true,
        transparent: true,
        shadow: false
      }).catch(() => {});
    }
  }

  /** Sends the popup's picture to its window, when both exist. */
  send(id: string): void {
    const url = this.image(id);
    if (!url || !this.open.has(id)) return;
    void emitTo(popupLabel(id), 'popup-image', { id: Number(id), url }).catch(() => {});
  }

  close(): void {
    this.sync([], { width: 0, height: 0 }, null);
    this.closed = true;
    for (const off of this.unlisten.splice(0)) off();
  }
}

/** The popup page's side: the picture it is sent, and its input towards the main window. */
export function connectPopup(id: number, onImage: (url: string) => void): { input: (input: PopupInput) => void; stop: () => void } {
  let stopped = false;
  let off: Unlisten | null = null;
  void listen<{ id: number | string; url: string }>('popup-image', (e) => {
    if (String(e.payload?.id) === String(id) && typeof e.payload.url === 'string') onImage(e.payload.url);
  }).then(
    (u) => {
      if (stopped) u();
      else off = u;
      void emit('popup-ready', { id }).catch(() => {});
    },
    () => {}
  );
  return {
    input: (input) => void emit('popup-input', { id, input }).catch(() => {}),
    stop: () => {
      stopped = true;
      off?.();
      off = null;
    }
  };
}
