// Writes one module of src/lib, bundled from its source with what it imports, as a script that
// sets `window[<name>]` to its exports: for benchmarks that time a page helper beside the page
// in the same web view. Usage: node tools/bundle-module.mjs <path under src/lib> <name> <out file>
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const [entry, name, out] = process.argv.slice(2);
if (!entry || !name || !out) {
  console.error('usage: bundle-module.mjs <path under src/lib> <name> <out file>');
  process.exit(2);
}
const lib = fileURLToPath(new URL('../src/lib', import.meta.url));
const result = await build({
  configFile: false,
  logLevel: 'silent',
  resolve: { alias: { $lib: lib } },
  build: { write: false, minify: false, lib: { entry: resolve(lib, entry), formats: ['iife'], name } }
});
const code = (Array.isArray(result) ? result[0] : result).output[0].code;
writeFileSync(out, `${code}\nwindow.${name} = ${name};\n`);
