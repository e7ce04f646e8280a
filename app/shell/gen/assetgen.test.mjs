// The generator's policy check and its output.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { checkPolicy, generate } from './assetgen.mjs';

const script = 'start()';
const hash = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
const page = (policy, body = `<script>${script}</script>`) =>
  `<!doctype html><head>${policy === null ? '' : `<meta http-equiv="content-security-policy" content="${policy}">`}</head><body>${body}</body>`;
const strict = `script-src 'self' ${hash}; object-src 'none'; base-uri 'none'`;

test('policies: strict ones pass, the rest are refused with the reason', () => {
  const cases = [
    [page(strict), null],
    [page(`default-src 'self' ${hash}; object-src 'none'; base-uri 'none'`), null],
    [page(strict, '<script src="/_app/start.js"></script>'), null],
    [page(strict, `<script>${script}</script><script type="application/json">{"a":1}</script>`), null],
    [page(strict, `<script type="module">${script}</script>`), null],
    [page(strict, `<script type="module">other()</script>`), /an inline script is not listed/],
    [page(strict, `<script type="text/javascript">other()</script>`), /an inline script is not listed/],
    [page(null), 'no content-security policy'],
    [page(`object-src 'none'; base-uri 'none'`), 'the policy has no script-src'],
    [page(`script-src ${hash}; object-src 'none'; base-uri 'none'`), "script-src lacks 'self'"],
    [page(`script-src 'self' 'unsafe-inline' ${hash}; object-src 'none'; base-uri 'none'`), "script-src allows 'unsafe-inline'"],
    [page(`script-src 'self' 'unsafe-eval' ${hash}; object-src 'none'; base-uri 'none'`), "script-src allows 'unsafe-eval'"],
    [page(`script-src 'self' https://cdn.example ${hash}; object-src 'none'; base-uri 'none'`), 'script-src allows https://cdn.example'],
    [page(`script-src 'self' ${hash}; base-uri 'none'`), "object-src is not 'none'"],
    [page(`script-src 'self' ${hash}; object-src 'none'`), "base-uri is not 'none'"],
    [page(`script-src 'self'; object-src 'none'; base-uri 'none'`), /an inline script is not listed/],
    [page(strict, `<script>${script}</script><script>other()</script>`), /an inline script is not listed/],
  ];
  for (const [html, want] of cases) {
    const got = checkPolicy(html);
    if (want instanceof RegExp) assert.match(got ?? '', want, html);
    else assert.equal(got, want, html);
  }
});

test('the table is sorted by bytes and refuses a page without a policy', () => {
  const root = mkdtempSync(join(tmpdir(), 'assetgen-'));
  try {
    mkdirSync(join(root, '_app'));
    writeFileSync(join(root, 'index.html'), page(strict));
    writeFileSync(join(root, 'B.css'), 'b{}');
    writeFileSync(join(root, '_app', 'version.json'), '{"version":"1"}');
    const source = generate({ root, name: 'ns::pages' });
    const keys = [...source.matchAll(/^ {2}\{("[^"]*"), \{blob_/gm)].map((m) => JSON.parse(m[1]));
    assert.deepEqual(keys, ['/B.css', '/_app/version.json', '/index.html']);
    assert.match(source, /namespace ns \{[\s\S]*pages\(\)/);

    writeFileSync(join(root, 'other.html'), page(null));
    assert.throws(() => generate({ root, name: 'pages' }), /other\.html: no content-security policy/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
