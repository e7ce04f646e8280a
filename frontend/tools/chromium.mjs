// Debian's chromium for the page tests; no browser is ever downloaded. The switches keep it
// headless and quiet: no sandbox (the tests may run as root), no GPU, and none of its own
// background connections, which this machine's closed network would refuse.
export const chromiumPath = process.env.TL_CHROMIUM ?? '/usr/bin/chromium';

export const headlessArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];
