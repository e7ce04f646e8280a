#!/usr/bin/env node
// Turns a folder of page files into a C++ source holding a sorted constexpr asset table: every
// file Brotli-compressed (quality 11), keyed by its path inside the folder ("/index.html").
//
//   node assetgen.mjs --root <folder> --out <file.cpp> --name <function>
//
// The source defines `const app::shell::AssetTable& <function>()` (a qualified name puts it in
// that namespace). An HTML file must carry a strict content-security policy in a
// <meta http-equiv="Content-Security-Policy"> tag (see checkPolicy); the generator refuses the
// folder otherwise, so no page ships without one.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { fileURLToPath } from 'node:url';

// Directive name -> list of sources, from a policy text.
function parsePolicy(text) {
  const directives = new Map();
  for (const part of text.split(';')) {
    const words = part.trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) continue;
    const name = words[0].toLowerCase();
    if (!directives.has(name)) directives.set(name, words.slice(1));
  }
  return directives;
}

function attr(tag, name) {
  const m = tag.match(new RegExp(`\\s${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i'));
  if (!m) return undefined;
  return m[2] ?? m[3] ?? m[4];
}

function decodeEntities(text) {
  return text
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}

// True when a script element of this type attribute runs (a data block such as
// type="application/json" does not, and needs no hash).
function runs(type) {
  if (type === undefined) return true;
  const t = type.trim().toLowerCase();
  return t === '' || t === 'module' || /^(text|application)\/(x-)?(javascript|ecmascript)$/.test(t);
}

// Returns null when the page's policy is strict enough, else the reason it is not:
// script-src (or default-src) allows 'self' and hashes only (no inline, eval, wildcard or
// other origins), every inline script is listed by its sha256 hash, object-src and base-uri
// are 'none'.
export function checkPolicy(html) {
  const metas = [...html.matchAll(/<meta\b[^>]*>/gi)].map((m) => m[0]);
  const meta = metas.find((t) => (attr(t, 'http-equiv') ?? '').toLowerCase() === 'content-security-policy');
  if (!meta) return 'no content-security policy';
  const policy = parsePolicy(decodeEntities(attr(meta, 'content') ?? ''));
  const scripts = policy.get('script-src') ?? policy.get('default-src');
  if (!scripts) return 'the policy has no script-src';
  if (!scripts.includes("'self'")) return "script-src lacks 'self'";
  const allowed = /^('self'|'sha(256|384|512)-[A-Za-z0-9+/=]+'|'strict-dynamic')$/;
  const loose = scripts.find((s) => !allowed.test(s));
  if (loose) return `script-src allows ${loose}`;
  for (const name of ['object-src', 'base-uri']) {
    const v = policy.get(name);
    if (!v || v.length !== 1 || v[0] !== "'none'") return `${name} is not 'none'`;
  }
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (attr(` ${m[1]}`, 'src') !== undefined) continue;
    if (!runs(attr(` ${m[1]}`, 'type'))) continue;
    const hash = `'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`;
    if (!scripts.includes(hash)) return `an inline script is not listed by its hash ${hash}`;
  }
  return null;
}

function walk(root, dir = root, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) walk(root, full, out);
    else out.push({ full, key: '/' + relative(root, full).split(sep).join('/') });
  }
  return out;
}

// Byte order, the order the C++ lookup's binary search compares in.
function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function cppString(key) {
  return JSON.stringify(key).replace(/\?/g, '\\?');
}

export function generate({ root, name }) {
  const files = walk(root).sort((a, b) => byteCompare(a.key, b.key));
  if (files.length === 0) throw new Error(`${root}: no files`);
  const blobs = [];
  const entries = [];
  files.forEach(({ full, key }, i) => {
    const raw = readFileSync(full);
    if (key.endsWith('.html')) {
      const why = checkPolicy(raw.toString('utf8'));
      if (why) throw new Error(`${key}: ${why}`);
    }
    const packed = brotliCompressSync(raw, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: 11,
        [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
      },
    });
    const lines = [];
    for (let at = 0; at < packed.length; at += 24) lines.push('  ' + [...packed.subarray(at, at + 24)].join(',') + ',');
    blobs.push(`alignas(1) constexpr std::uint8_t blob_${i}[] = {\n${lines.join('\n')}\n};`);
    entries.push(`  {${cppString(key)}, {blob_${i}, ${packed.length}}, ${raw.length}},`);
  });
  // "a::b::pages" defines pages() inside namespace a::b.
  const parts = name.split('::');
  const fn = parts.pop();
  const open = parts.length ? `namespace ${parts.join('::')} {\n\n` : '';
  const close = parts.length ? `\n}  // namespace ${parts.join('::')}\n` : '';
  const source = `// Generated by app/shell/gen/assetgen.mjs; do not edit.
#include <cstdint>

#include "app/shell/assets.hpp"

namespace {

${blobs.join('\n')}

constexpr app::shell::Asset entries[] = {
${entries.join('\n')}
};
static_assert(app::shell::AssetTable::sorted(entries));

constexpr app::shell::AssetTable table{entries};

}  // namespace

${open}const app::shell::AssetTable& ${fn}() { return table; }
${close}`;
  return source;
}

function main(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!args.root || !args.out || !args.name) {
    console.error('usage: assetgen.mjs --root <folder> --out <file.cpp> --name <function>');
    return 2;
  }
  let source;
  try {
    source = generate(args);
  } catch (e) {
    console.error(`assetgen: ${args.root}: ${e.message}`);
    return 1;
  }
  mkdirSync(dirname(args.out), { recursive: true });
  writeFileSync(args.out, source);
  return 0;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) process.exitCode = main(process.argv.slice(2));
