// Wires the picture element to the session: keyboard, pointer and wheel input, the paste and
// copy shortcuts, and files dragged onto the window.
import { listen } from '../bridge';
import { PictureInput, normalise } from '../session-input/attach';
import type { FilesSession } from './files.svelte';
import { SubscriptionBag } from '../pagekit';
import type { Rect } from '../video/placement';
import type { FileFlows } from './flows.svelte';

interface DragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

/** Drop positions come in device pixels: back to CSS pixels as the drop zone reads them. */
const cssPoint = (p: { x: number; y: number }) => {
  const scale = window.devicePixelRatio || 1;
  return { x: p.x / scale, y: p.y / scale };
};

export function hookPicture(el: HTMLElement, session: FilesSession, flows: FileFlows, placed: () => Rect | null): () => void {
  const input = new PictureInput(el, {
    session,
    placed,
    paste: (code) => void flows.paste(code),
    copyAndGet: () => session.files.copyAndGet()
  });
  flows.input = input;
  const bag = new SubscriptionBag();
  const over = () => {
    if (session.permissions.upload) flows.dragging = true;
  };
  bag.add(listen('drag-enter', over));
  bag.add(listen('drag-over', over));
  bag.add(listen('drag-leave', () => (flows.dragging = false)));
  bag.add(
    listen<DragPayload>('drag-drop', (e) => {
      const p = e.payload?.position;
      const at = p ? cssPoint(p) : null;
      void flows.drop({ paths: e.payload?.paths ?? [], at: at ? normalise(at.x, at.y, placed()) : null });
    })
  );
  return () => {
    bag.close();
    input.release();
    input.detach();
    if (flows.input === input) flows.input = null;
    flows.dragging = false;
  };
}
