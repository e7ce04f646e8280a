import type { Reroute } from '@sveltejs/kit';

// A window opened on a page shell by its file name ("index.html", "chat.html") shows that
// shell's route: the main window is opened on "index.html".
export const reroute: Reroute = ({ url }) => {
  const path = url.pathname;
  if (!path.endsWith('.html')) return;
  const route = path.slice(0, -'.html'.length);
  return route.endsWith('/index') ? route.slice(0, -'index'.length) : route;
};
