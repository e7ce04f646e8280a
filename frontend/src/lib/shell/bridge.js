// The page side of the shell, run by the program at the start of every page of its windows
// (before the page's own scripts). Types: ./types.ts. The program puts the calling window's
// label in window.__TESSALINE_INIT__ just before this script.
//
// Calls go as POST requests to "<origin>/__ipc/<command>": a JSON body for named arguments, or
// raw bytes with the caller's request headers. The answer is JSON, raw bytes
// (application/octet-stream) or, when the call failed, a JSON string with status 400. Large
// media answers may come through the page feed instead: the answer then names a record
// (application/x-tessaline-feed) that the program's web process extension hands to __feed.
(() => {
  if (window.__TESSALINE__) return;
  const init = window.__TESSALINE_INIT__ || {};

  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      if (callback) callback(value);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, value) {
    const callback = callbacks.get(id);
    if (callback) callback(value);
  }

  // Feed records by number: those that came before their answer, and the answers waiting for
  // theirs. A record nobody claims is let go once newer ones pile up.
  const FEED_KEPT = 16;
  const feedRecords = new Map();
  const feedWaiting = new Map();

  function feedRecord(id) {
    if (feedRecords.has(id)) {
      const record = feedRecords.get(id);
      feedRecords.delete(id);
      return record === null ? Promise.reject('the record was dropped') : Promise.resolve(record);
    }
    return new Promise((resolve, reject) => feedWaiting.set(id, { resolve, reject }));
  }

  function isBytes(payload) {
    return payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
  }

  async function send(cmd, payload, options) {
    const headers = new Headers((options && options.headers) || {});
    let body;
    if (isBytes(payload)) {
      body = payload;
      if (!headers.has('Content-Type')) headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = JSON.stringify(payload === undefined ? {} : payload);
      headers.set('Content-Type', 'application/json');
    }
    const response = await fetch(`${window.location.origin}/__ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      body,
      headers,
    });
    const type = response.headers.get('Content-Type') || '';
    if (response.ok && type.startsWith('application/x-tessaline-feed')) return feedRecord(Number(await response.text()));
    const value = type.startsWith('application/json') ? await response.json() : await response.arrayBuffer();
    if (!response.ok) throw value;
    return value;
  }

  // The low-level call: answers through the callback ids (see transformCallback).
  function ipc({ cmd, callback, error, payload, options }) {
    send(cmd, payload, options).then(
      (value) => runCallback(callback, value),
      (reason) => runCallback(error, reason instanceof Error ? reason.message : reason),
    );
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((value) => {
        unregisterCallback(error);
        resolve(value);
      }, true);
      const error = transformCallback((reason) => {
        unregisterCallback(callback);
        reject(reason);
      }, true);
      ipc({ cmd, callback, error, payload: args, options });
    });
  }

  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback((record) => this.onmessage(record));
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  // event name -> Map(listener id -> handler)
  const listeners = new Map();

  // Listeners live in the page. The program is told which events the page follows (a window
  // whose page follows "close-requested" is not closed by a close request but told of it); a
  // window without that service keeps its page-side listeners all the same.
  async function listen(event, handler) {
    const id = nextCallback++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    await invoke('plugin:event|listen', { event, handler: id }).catch(() => {});
    let listening = true;
    return () => {
      const set = listeners.get(event);
      if (!listening || !set) return;
      listening = false;
      set.delete(id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  async function once(event, handler) {
    const unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload });
  }

  window.__TESSALINE__ = Object.freeze({
    metadata: Object.freeze({ currentWindow: Object.freeze({ label: init.label }) }),
    invoke,
    ipc,
    transformCallback,
    unregisterCallback,
    Channel,
    listen,
    once,
    emit,
    emitTo,
    // Called by the program: one event, and the records of one main-loop turn.
    __event(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const [id, handler] of [...set]) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    __records(batch) {
      for (const [id, raw, data] of batch) runCallback(id, raw ? fromBase64(data) : data);
    },
    // Called by the page feed's extension: record `id` (an ArrayBuffer, or null when dropped).
    __feed(id, record) {
      const waiting = feedWaiting.get(id);
      if (waiting) {
        feedWaiting.delete(id);
        if (record === null) waiting.reject('the record was dropped');
        else waiting.resolve(record);
        return;
      }
      feedRecords.set(id, record);
      while (feedRecords.size > FEED_KEPT) feedRecords.delete(feedRecords.keys().next().value);
    },
  });
})();
