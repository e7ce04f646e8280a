// Every route renders only in the web view and has a prerendered shell file of its own.
export const ssr = false;
export const prerender = true;
export const trailingSlash = 'never';
