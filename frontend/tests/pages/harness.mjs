// The built pages in Debian's chromium, as the program's windows would show them: a page per
// window, each with a stand-in of the shell's bridge (added before the page's own scripts), and
// a test backend in this process that answers the pages' calls from per-test tables, keeps the
// windows, and carries events between them.
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { chromiumPath, headlessArgs } from '../../tools/chromium.mjs';
import { servePages } from './server.mjs';

export function pagesDir() {
  const dir = resolve(process.env.TL_PAGES_DIR ?? 'build');
  if (!existsSync(resolve(dir, 'index.html'))) {
    throw new Error(`no page build in ${dir} (build the program, or set TL_PAGES_DIR)`);
  }
  return dir;
}

/**
 * Whether the program serves `cmd` yet, as its row in src/lib/commands.json says (the pages are
 * built with that list): the pages call no unserved command, so a test of what such a command's
 * answers do runs once it is served.
 */
export function served(cmd) {
  const row = JSON.parse(readFileSync(resolve('src/lib/commands.json'), 'utf8')).find((r) => r.name === cmd);
  if (!row) throw new Error(`${cmd} is not a backend command`);
  return row.served;
}

// Runs in the page before its own scripts: the bridge interface of src/lib/shell/types.ts, with
// every call, event and report going to the backend's binding.
function fakeBridge({ label }) {
  if (window.__TESSALINE__) return;
  const backend = (cmd, args, options) => window.__tlBackend(cmd, args, options ?? null);
  const callbacks = new Map();
  let next = 1;
  const transformCallback = (callback, once = false) => {
    const id = next++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      if (callback) callback(value);
    });
    return id;
  };
  const unregisterCallback = (id) => void callbacks.delete(id);
  const runCallback = (id, value) => callbacks.get(id)?.(value);
  const plain = (payload) => {
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      const view = payload instanceof ArrayBuffer ? new Uint8Array(payload) : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      return { __bytes: Array.from(view) };
    }
    return JSON.parse(JSON.stringify(payload ?? {}));
  };
  const ipc = ({ cmd, callback, error, payload, options }) => {
    backend(cmd, plain(payload), options).then(
      (r) => (r.ok ? runCallback(callback, r.value) : runCallback(error, r.error)),
      (e) => runCallback(error, String(e))
    );
  };
  const invoke = (cmd, args = {}, options) =>
    new Promise((resolve, reject) => {
      const callback = transformCallback((v) => {
        unregisterCallback(error);
        resolve(v);
      }, true);
      const error = transformCallback((e) => {
        unregisterCallback(callback);
        reject(e);
      }, true);
      ipc({ cmd, callback, error, payload: args, options });
    });
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback((record) => this.onmessage(record));
    }
    toJSON() {
      return { __channel: this.id };
    }
  }
  const listeners = new Map();
  const listen = (event, handler) => {
    const id = next++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => void listeners.get(event)?.delete(id));
  };
  const once = async (event, handler) => {
    const unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    void backend('__csp', { directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  window.__TESSALINE__ = Object.freeze({
    metadata: Object.freeze({ currentWindow: Object.freeze({ label }) }),
    invoke,
    ipc,
    transformCallback,
    unregisterCallback,
    Channel,
    listen,
    once,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
    __event(event, payload) {
      for (const [id, handler] of [...(listeners.get(event) ?? [])]) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    __records(batch) {
      for (const [id, value] of batch) runCallback(id, value);
    }
  });
}

/**
 * A module of src/lib bundled from its source into one script that sets `window[name]` to its
 * exports, for helpers that no page of the build uses yet. Runs in a page through
 * `page.evaluate`, which the page's policy does not govern.
 */
export async function sourceModule(entry, name) {
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    build: { write: false, minify: false, lib: { entry: resolve('src/lib', entry), formats: ['iife'], name } }
  });
  const code = (Array.isArray(out) ? out[0] : out).output[0].code;
  return `${code}\nwindow.${name} = ${name};`;
}

/**
 * One `viewer_video_pull` answer as the backend sends it: each frame {keyframe, ts, seq, data}
 * as a 4-byte little-endian length and the record (flags, stamp, sequence, picture bytes).
 */
export function videoAnswer(frames) {
  const out = [];
  const u32 = (v) => [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, (v >>> 24) & 255];
  for (const { keyframe = false, ts = 0, seq, data = [] } of frames) {
    out.push(...u32(9 + data.length), keyframe ? 1 : 0, ...u32(ts >>> 0), ...u32(seq >>> 0), ...data);
  }
  return out;
}

/** One browser for a test file; `lab()` makes a fresh set of windows for one test. */
export async function launch() {
  const server = await servePages(pagesDir());
  const browser = await chromium.launch({ executablePath: chromiumPath, args: headlessArgs, headless: true });
  return {
    server,
    lab: (options) => Lab.start(browser, server, options),
    close: async () => {
      await browser.close();
      await server.close();
    }
  };
}

/** The answer of `recording_policy` when nobody is signed in. */
export const SIGNED_OUT_POLICY = Object.freeze({ account: null, fresh: true, known: true, policy: null, team: false, teamId: null, upload: false });

export class Lab {
  /** Calls the pages made, in order: {label, cmd, args}. */
  calls = [];
  /** Console errors and uncaught page errors: {label, text}. */
  errors = [];
  /** Content-security-policy reports: {label, directive, blocked}. */
  csp = [];
  /** Requests to anywhere but the page server (refused). */
  foreign = [];
  /** Open windows by label. */
  windows = new Map();
  handlers = new Map();

  static async start(browser, server, { locale = 'en-US', colorScheme = 'light', timezoneId, viewport = { width: 1000, height: 700 }, hasTouch, userAgent } = {}) {
    const lab = new Lab();
    lab.server = server;
    lab.context = await browser.newContext({ locale, colorScheme, timezoneId, viewport, hasTouch, userAgent });
    // Generous: the tests share the machine with other builds and tests.
    lab.context.setDefaultTimeout(60_000);
    await lab.context.route('**/*', (route) => {
      const url = route.request().url();
      if (new URL(url).origin === server.origin) return route.continue();
      lab.foreign.push(url);
      return route.abort();
    });
    await lab.context.exposeBinding('__tlBackend', ({ page }, cmd, args, options) => lab.answer(page, cmd, args, options));
    // A session view asks for the recording policy of every connection: signed out unless a
    // test says otherwise, so input is not held.
    lab.on('recording_policy', () => ({ ...SIGNED_OUT_POLICY }));
    lab.on('viewer_hold', () => null);
    return lab;
  }

  /** Answers `cmd` with what `handler(args, label)` returns or throws. */
  on(cmd, handler) {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  labelOf(page) {
    for (const [label, p] of this.windows) if (p === page) return label;
    return null;
  }

  async answer(page, cmd, args, options) {
    const label = this.labelOf(page);
    if (cmd === '__csp') {
      this.csp.push({ label, ...args });
      return { ok: true, value: null };
    }
    this.calls.push({ label, cmd, args, options });
    try {
      return { ok: true, value: (await this.shell(label, cmd, args)) ?? null };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : e };
    }
  }

  // The shell's own services that the pages use; everything else comes from the test's table.
  async shell(label, cmd, args) {
    switch (cmd) {
      case 'plugin:event|emit':
        await this.emit(args.event, args.payload);
        return null;
      case 'plugin:event|emit_to':
        await this.emit(args.event, args.payload, args.target);
        return null;
      case 'plugin:window|get_all_windows':
        return [...this.windows.keys()];
      case 'plugin:webview|create_webview_window': {
        const { label: newLabel, url } = args.options;
        if (this.windows.has(newLabel)) throw `a window labelled ${newLabel} exists`;
        void this.open(newLabel, url).catch((e) => this.errors.push({ label: newLabel, text: String(e) }));
        return null;
      }
      case 'plugin:window|destroy': {
        const target = args.label ?? label;
        const p = this.windows.get(target);
        this.windows.delete(target);
        if (p) void p.close();
        return null;
      }
      case 'plugin:window|show':
      case 'plugin:window|hide':
      case 'plugin:window|set_focus':
      case 'plugin:window|unminimize':
      case 'plugin:window|set_theme':
        return null;
      default: {
        const handler = this.handlers.get(cmd);
        if (!handler) throw `Command ${cmd} not found`;
        return handler(args, label);
      }
    }
  }

  /** An event to every window, or to the one labelled `target`. */
  async emit(event, payload, target) {
    const pages = target ? [this.windows.get(target)].filter(Boolean) : [...this.windows.values()];
    await Promise.all(
      pages.map((p) =>
        p.evaluate(([e, v]) => window.__TESSALINE__?.__event(e, v), [event, payload ?? null]).catch(() => {})
      )
    );
  }

  /** Opens a window labelled `label` on the page path `path` and waits until it is loaded. */
  async open(label, path) {
    const page = await this.context.newPage();
    this.windows.set(label, page);
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push({ label, text: m.text() });
    });
    page.on('pageerror', (e) => this.errors.push({ label, text: String(e) }));
    await page.addInitScript(fakeBridge, { label });
    await page.goto(this.server.origin + path, { waitUntil: 'load' });
    return page;
  }

  /**
   * Plays a scripted viewer session for every `viewer_connect`: `steps` run in order, each after
   * `after` ms: {event} goes out on the call's events channel, {answer} (relayed or not) answers
   * the call, {fail} rejects it with that code; a script without either stays silent until
   * `viewer_cancel_connect` ends it with "cancelled". `viewer_video_pull` serves `video` (pull
   * answers, each an array of frame records, see `videoAnswer`) one per pull, then "idle"; after
   * `viewer_disconnect` (or `viewer_abandon`) of its token every pull answers "ended". Handlers
   * set with `on` afterwards take precedence.
   */
  scriptSession(steps, { video = [] } = {}) {
    this.on('viewer_connect', (args, label) => this.playSession(args, label, steps, video));
    this.on('viewer_cancel_connect', () => {
      const run = this.viewer;
      if (run && !run.settled) {
        run.over = true;
        run.settle(false, 'cancelled');
      }
      return null;
    });
    const end = ({ token }) => {
      if (this.viewer && this.viewer.token === token) this.viewer.over = true;
      return null;
    };
    this.on('viewer_disconnect', end);
    this.on('viewer_abandon', end);
    this.on('viewer_video_pull', async ({ token }) => {
      const run = this.viewer;
      if (!run || run.over || run.token !== token) throw 'ended';
      if (run.video.length) return run.video.shift();
      await new Promise((r) => setTimeout(r, 250));
      throw 'idle';
    });
    return this;
  }

  async playSession(args, label, steps, video) {
    const run = { label, token: args.videoToken, channel: args.events?.__channel, video: [...video], over: false, settled: false };
    this.viewer = run;
    return new Promise((resolve, reject) => {
      run.settle = (ok, value) => {
        if (run.settled) return;
        run.settled = true;
        if (ok) resolve(value);
        else reject(value);
      };
      const play = async () => {
        for (const step of steps) {
          if (step.after) await new Promise((r) => setTimeout(r, step.after));
          if (run.over) return;
          if ('event' in step) await this.sessionEvent(step.event, run);
          else if ('answer' in step) run.settle(true, step.answer);
          else if ('fail' in step) {
            run.over = true;
            run.settle(false, step.fail);
          }
        }
      };
      play().catch((e) => this.errors.push({ label, text: String(e) }));
    });
  }

  /** One event on the events channel of the current (or the given) scripted session. */
  async sessionEvent(event, run = this.viewer) {
    const page = run && this.windows.get(run.label);
    if (!page) throw new Error('no scripted session runs');
    await page.evaluate(([id, value]) => window.__TESSALINE__.__records([[id, value]]), [run.channel, event]);
  }

  async close() {
    await this.context.close();
  }
}
