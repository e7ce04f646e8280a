// Types of the shell's page bridge (bridge.js), which the program runs at the start of every
// page of its windows as `window.__TESSALINE__`. A fake bridge for page tests implements the
// same interface.

/** Request options of a call with a raw byte body (for example {"x-recording": id}). */
export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** Named JSON arguments, or a raw byte body. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

/**
 * A call's answer: the JSON value, or an ArrayBuffer for a raw byte answer. A failed call
 * rejects with the backend's error text (for example "Command foo not found").
 */
export type InvokeAnswer = unknown;

export interface IpcMessage {
  cmd: string;
  /** Callback id for the answer (from transformCallback). */
  callback: number;
  /** Callback id for the error text. */
  error: number;
  payload: InvokeArgs;
  options?: InvokeOptions;
}

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

/** A page channel: records streamed by the backend arrive in order at `onmessage`. */
export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: (record: T | ArrayBuffer) => void;
  /** Sent as {"__channel": id} inside the arguments of a call. */
  toJSON(): { __channel: number };
}

export interface ShellBridge {
  readonly metadata: { readonly currentWindow: { readonly label: string } };
  invoke<T = InvokeAnswer>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T>;
  /** The low-level call: answers through the two callbacks; ids no longer registered drop it. */
  ipc(message: IpcMessage): void;
  transformCallback<T = unknown>(callback?: (value: T) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  Channel: new <T = unknown>(onmessage?: (record: T | ArrayBuffer) => void) => ShellChannel<T>;
  listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>;
  once<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>;
  /** To the pages of every window (never to the backend's own listeners). */
  emit(event: string, payload?: unknown): Promise<void>;
  /** To the page of the window labelled `target`. */
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
}

/**
 * Shell and extension commands go as "plugin:<name>|<command>". Window commands take
 * {label?: string (the calling window when left out), value?: ...}; for example
 * "plugin:window|set_size" with {value: {width, height}}.
 */
export type PluginCommand = `plugin:${string}|${string}`;

declare global {
  interface Window {
    __TESSALINE__?: ShellBridge;
  }
}
