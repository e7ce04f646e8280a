// A small server of a page build on 127.0.0.1 that answers like the program's page scheme: the
// path is percent-decoded, an empty one is "index.html", and a path that is not there falls back
// to the path with ".html", then with "/index.html", then to "index.html".
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, resolve, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png'
};

/** Percent-decodes `path` as UTF-8; invalid sequences become U+FFFD instead of failing. */
export function decodePath(path) {
  const bytes = [];
  for (let i = 0; i < path.length; ) {
    const m = path[i] === '%' ? /^[0-9a-fA-F]{2}$/.exec(path.slice(i + 1, i + 3)) : null;
    if (m) {
      bytes.push(parseInt(m[0], 16));
      i += 3;
    } else {
      bytes.push(...Buffer.from(String.fromCodePoint(path.codePointAt(i))));
      i += path.codePointAt(i) > 0xffff ? 2 : 1;
    }
  }
  return new TextDecoder('utf-8', { fatal: false }).decode(Uint8Array.from(bytes));
}

/** The keys to try for a request path, in order. */
export function candidates(urlPath) {
  let path = decodePath(urlPath);
  if (path.startsWith('/')) path = path.slice(1);
  if (path === '') path = 'index.html';
  const key = `/${path}`;
  return [key, `${key}.html`, `${key}/index.html`, '/index.html'];
}

async function readInside(root, key) {
  const full = resolve(root, `.${key}`);
  // Keys that climb out of the build folder are not in it.
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    if (!(await stat(full)).isFile()) return null;
    return await readFile(full);
  } catch {
    return null;
  }
}

/**
 * Serves `root` on 127.0.0.1 (a free port). `requests` lists every request path in order, and
 * `served` the key each was answered with.
 */
export async function servePages(root) {
  root = resolve(root);
  const requests = [];
  const served = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    requests.push(req.url ?? '/');
    for (const key of candidates(path)) {
      const body = await readInside(root, key);
      if (body === null) continue;
      served.push({ path, key });
      res.writeHead(200, { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(body);
      return;
    }
    served.push({ path, key: null });
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    served,
    close: () => new Promise((ok) => server.close(() => ok()))
  };
}
