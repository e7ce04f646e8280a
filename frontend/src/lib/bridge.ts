// The page side of the shell's page interface. The shell injects its bridge object at document
// start; everything the pages ask of the shell (program commands, the shell's own services,
// events, channels, window operations) goes through this module, so no page touches the global.

import type { InvokeArgs, InvokeOptions, ShellBridge, UnlistenFn } from './shell/types';

export type { ShellBridge } from './shell/types';
export type CallOptions = InvokeOptions;

export function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TESSALINE__;
}

function required(): ShellBridge {
  const b = bridge();
  if (!b) throw new Error('no shell bridge');
  return b;
}

export function invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: CallOptions): Promise<T> {
  try {
    return required().invoke<T>(cmd, args, options);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function currentLabel(): string {
  return bridge()?.metadata.currentWindow.label ?? 'main';
}

/** A per-call channel from the backend to this page; sent as `{"__channel": id}`. */
export function channel<T = unknown>(onmessage: (record: T | ArrayBuffer) => void) {
  const Channel = required().Channel;
  return new Channel<T>(onmessage);
}

// ---- events ----

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = UnlistenFn;

export async function listen<T = unknown>(event: string, handler: (e: EventMessage<T>) => void): Promise<Unlisten> {
  return required().listen<T>(event, handler);
}

/** Sends an event to every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  return required().emit(event, payload ?? null);
}

/** Sends an event to the window labelled `label`. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return required().emitTo(label, event, payload ?? null);
}

// ---- windows ----

export type WindowTheme = 'light' | 'dark' | null;

export interface WebviewWindowOptions {
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  center?: boolean;
  resizable?: boolean;
  visible?: boolean;
  transparent?: boolean;
  windowEffects?: { effects: string[]; state?: 'followsWindowActiveState' | 'active' | 'inactive' };
  x?: number;
  y?: number;
  decorations?: boolean;
  skipTaskbar?: boolean;
  focus?: boolean;
  /** The label of the window this one stays above. */
  parent?: string;
  acceptFirstMouse?: boolean;
  shadow?: boolean;
}

/** One window, addressed by its label. Failures of these operations reject; callers decide. */
export class AppWindow {
  constructor(readonly label: string) {}

  private op(name: string, value?: unknown): Promise<void> {
    return invoke<void>(`plugin:window|${name}`, value === undefined ? { label: this.label } : { label: this.label, value });
  }

  hide() { return this.op('hide'); }
  show() { return this.op('show'); }
  destroy() { return this.op('destroy'); }
  unminimize() { return this.op('unminimize'); }
  setFocus() { return this.op('set_focus'); }
  setTheme(theme: WindowTheme) { return this.op('set_theme', theme); }
  close() { return this.op('close'); }
  minimize() { return this.op('minimize'); }
  toggleMaximize() { return this.op('toggle_maximize'); }
  isMaximized() { return invoke<boolean>('plugin:window|is_maximized', { label: this.label }); }
  startDragging() { return this.op('start_dragging'); }
  setDecorations(on: boolean) { return this.op('set_decorations', on); }
  /** [red, green, blue, alpha], each 0..255. */
  setBackgroundColor(rgba: [number, number, number, number]) { return this.op('set_background_color', rgba); }

  /**
   * Follows the close requests of this window. The program keeps a window open whose page
   * takes its close requests, and tells the page with "close-requested".
   */
  onCloseRequested(handler: () => void | Promise<void>): Promise<Unlisten> {
    return listen('close-requested', () => void handler());
  }
}

export function currentWindow(): AppWindow {
  return new AppWindow(currentLabel());
}

/** The window labelled `label`, or none when no such window exists. */
export async function windowByLabel(label: string): Promise<AppWindow | null> {
  const labels = await invoke<string[]>('plugin:window|get_all_windows');
  return labels.includes(label) ? new AppWindow(label) : null;
}

export function createWebviewWindow(label: string, options: WebviewWindowOptions): Promise<void> {
  return invoke<void>('plugin:webview|create_webview_window', { options: { label, ...options } });
}
