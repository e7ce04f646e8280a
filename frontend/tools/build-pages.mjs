#!/usr/bin/env node
// Builds the pages for the program's build: the page files go to --out and SvelteKit's work
// files to --kit, both inside the calling build folder, so several build folders never share
// them. Vite's own log is shown only when the build fails.
//
//   node tools/build-pages.mjs --out <folder> --kit <folder> --version <text> --stamp <file>
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of ['out', 'kit', 'version', 'stamp']) if (!out[name]) throw new Error(`--${name} is missing`);
  return out;
}

function run(what, script, scriptArgs, env) {
  const r = spawnSync(process.execPath, [join(frontend, 'node_modules', script), ...scriptArgs], {
    cwd: frontend,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    maxBuffer: 64 << 20
  });
  if (r.status !== 0) {
    process.stderr.write(r.stdout ?? '');
    process.stderr.write(r.stderr ?? '');
    throw new Error(`${what} failed (${r.error?.message ?? `exit ${r.status ?? r.signal}`})`);
  }
}

function countFiles(dir) {
  let n = 0;
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    n += statSync(full).isDirectory() ? countFiles(full) : 1;
  }
  return n;
}

try {
  const a = args(process.argv.slice(2));
  const out = resolve(a.out);
  const kit = resolve(a.kit);
  if (!existsSync(join(frontend, 'node_modules', 'vite'))) {
    throw new Error('frontend/node_modules is missing: run scripts/setup');
  }
  // The source tree's tsconfig extends SvelteKit's generated one, which Vite reads while it
  // transforms TypeScript: generate it once when a fresh tree has none.
  if (!existsSync(join(frontend, '.svelte-kit', 'tsconfig.json'))) {
    run('svelte-kit sync', '@sveltejs/kit/svelte-kit.js', ['sync'], {});
  }
  // The prerendering step imports packages from the work folder, so they must resolve from it.
  mkdirSync(dirname(kit), { recursive: true });
  const modules = join(dirname(kit), 'node_modules');
  if (!existsSync(modules)) symlinkSync(join(frontend, 'node_modules'), modules, 'dir');
  rmSync(a.stamp, { force: true });
  run('vite build', 'vite/bin/vite.js', ['build', '--logLevel', 'warn'], {
    TL_PAGES_OUT: out,
    TL_PAGES_KIT: kit,
    TL_PAGES_VERSION: a.version
  });
  if (!existsSync(join(out, 'index.html'))) throw new Error(`the build left no ${join(out, 'index.html')}`);
  writeFileSync(a.stamp, `${new Date().toISOString()}\n`);
  console.log(`pages: ${countFiles(out)} files in ${out}`);
} catch (e) {
  console.error(`build-pages: ${e instanceof Error ? e.message : e}`);
  process.exit(1);
}
