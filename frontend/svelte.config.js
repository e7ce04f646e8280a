import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const out = process.env.TL_PAGES_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // Every route is prerendered to its own shell ("/chat" → chat.html); index.html is the
    // fallback shell that routes by the URL, so it refers to every file by absolute path.
    // The program's build puts the pages and SvelteKit's own work files into its build folder
    // (TL_PAGES_OUT, TL_PAGES_KIT), so several build folders never share them.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    outDir: process.env.TL_PAGES_KIT ?? '.svelte-kit',
    prerender: { entries: ['*'], handleHttpError: 'fail' },
    version: { name: process.env.TL_PAGES_VERSION ?? 'dev', pollInterval: 0 },
    csp: {
      mode: 'hash',
      directives: {
        'default-src': ['self'],
        'script-src': ['self'],
        'style-src': ['self', 'unsafe-inline'],
        'img-src': ['self', 'data:', 'blob:'],
        'media-src': ['self', 'blob:'],
        'font-src': ['self', 'data:'],
        'connect-src': ['self'],
        'worker-src': ['self', 'blob:'],
        'object-src': ['none'],
        'base-uri': ['none'],
        'form-action': ['none']
      }
    }
  }
};
