// A bridge for tests that behaves like the shell's: callback ids, one-shot callbacks that drop
// late answers, channels, events between windows. Commands are answered by per-test handlers.
import type { InvokeArgs, InvokeOptions, IpcMessage, ShellBridge, ShellEvent, UnlistenFn } from '../shell/types';

export type Handler = (args: any, options?: InvokeOptions) => unknown;

export interface RecordedCall {
  cmd: string;
  args: any;
  options?: InvokeOptions;
}

export class FakeBridge implements ShellBridge {
  readonly metadata: { currentWindow: { label: string } };
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly callbacks = new Map<number, (v: unknown) => void>();
  private readonly listeners = new Map<string, Map<number, (e: ShellEvent) => void>>();
  private next = 1;
  readonly Channel: ShellBridge['Channel'];

  constructor(label = 'main') {
    this.metadata = { currentWindow: { label } };
    const self = this;
    this.Channel = class<T> {
      readonly id: number;
      onmessage: (record: T | ArrayBuffer) => void;
      constructor(onmessage?: (record: T | ArrayBuffer) => void) {
        this.onmessage = onmessage ?? (() => {});
        this.id = self.transformCallback((r) => this.onmessage(r as T));
      }
      toJSON() {
        return { __channel: this.id };
      }
    } as ShellBridge['Channel'];
  }

  /** Answers `cmd` with what `handler` returns (a rejected promise is the error). */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  transformCallback<T = unknown>(callback?: (value: T) => void, once = false): number {
    const id = this.next++;
    this.callbacks.set(id, (v) => {
      if (once) this.callbacks.delete(id);
      callback?.(v as T);
    });
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  /** What the backend does to answer a callback id (a dropped id is ignored). */
  runCallback(id: number, value: unknown): void {
    this.callbacks.get(id)?.(value);
  }

  hasCallback(id: number): boolean {
    return this.callbacks.has(id);
  }

  ipc({ cmd, callback, error, payload, options }: IpcMessage): void {
    this.calls.push({ cmd, args: payload, options });
    if (cmd === 'plugin:event|emit' || cmd === 'plugin:event|emit_to') {
      const p = payload as { event: string; payload: unknown };
      this.deliver(p.event, p.payload);
      queueMicrotask(() => this.runCallback(callback, null));
      return;
    }
    const handler = this.handlers.get(cmd);
    Promise.resolve()
      .then(() => (handler ? handler(payload, options) : Promise.reject(`Command ${cmd} not found`)))
      .then(
        (v) => this.runCallback(callback, v ?? null),
        (e) => this.runCallback(error, e)
      );
  }

  invoke<T>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const callback = this.transformCallback((v) => {
        this.unregisterCallback(error);
        resolve(v as T);
      }, true);
      const error = this.transformCallback((e) => {
        this.unregisterCallback(callback);
        reject(e);
      }, true);
      this.ipc({ cmd, callback, error, payload: args, options });
    });
  }

  listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
    const id = this.next++;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, handler as (e: ShellEvent) => void);
    return Promise.resolve(() => void this.listeners.get(event)?.delete(id));
  }

  async once<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
    const unlisten = await this.listen<T>(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }

  emit(event: string, payload?: unknown): Promise<void> {
    return this.invoke('plugin:event|emit', { event, payload });
  }

  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    return this.invoke('plugin:event|emit_to', { target, event, payload });
  }

  /** An event from the backend to this page. */
  deliver(event: string, payload: unknown): void {
    for (const [id, h] of [...(this.listeners.get(event) ?? [])]) h({ event, id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

/** Plain local storage for tests. */
export class MemoryStorage {
  private map = new Map<string, string>();
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}
