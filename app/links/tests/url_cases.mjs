// Prints, for each link below, what the URL parser of Node (the WHATWG URL Standard) makes of
// it: one JSON line per link, {"in", "scheme", "host", "path"}, or {"in", "fail": true} when it
// does not parse. The program's parser is held to these lines (url_test.cpp).
const links = [
  'tessaline://connect/123-456-789',
  'TESSALINE://connect/123-456-789',
  'TeSsAlInE://CONNECT/123',
  'tessaline://connect//123-456-789//',
  'tessaline:////connect/1',
  'tessaline://connect/123?x#y',
  'tessaline://connect/1?a/../b#c/../d',
  'tessaline://con\tnect/12\t3-456\n-789',
  '  tessaline://connect/1  ',
  '\u0001tessaline://connect/1\u001f',
  'tessaline://connect/a/../b',
  'tessaline://connect/a/./b/.',
  'tessaline://connect/a/b/..',
  'tessaline://connect/%2e%2E/x/%2e/y',
  'tessaline://connect/../../x',
  'tessaline://user:pw@connect/123',
  'tessaline://a@b@connect/123',
  'tessaline://connect:99/123',
  'tessaline://connect:/123',
  'tessaline://connect:99999/1',
  'tessaline://connect:9x/1',
  'tessaline://@connect/1',
  'tessaline://user@/1',
  'tessaline://:99/1',
  'tessaline:///x',
  'tessaline://',
  'tessaline://connect',
  'tessaline://connect?q',
  'tessaline:connect/1',
  'tessaline:/connect/1',
  'tessaline://app/123/Photo Editor',
  'tessaline://app/123/a"b<c>d`e{f}g^h|i',
  'tessaline://app/123/caf\u00e9',
  'tessaline://app/123/a%2Fb',
  'tessaline://ho st/1',
  'tessaline://ho<st/1',
  'tessaline://ho%41st/1',
  'tessaline://h\u00e9st/1',
  'tessaline://[::1]/1',
  'tessaline://a\\b/c\\d',
  'tessaline://invite/abcdefghjk',
  '1tessaline://connect/1',
  'tes saline://connect/1',
  'tessaline',
  'ht+tp.x-y://host/p'
];
for (const link of links) {
  let out;
  try {
    const u = new URL(link);
    out = { in: link, scheme: u.protocol.slice(0, -1), host: u.hostname, path: u.pathname };
  } catch {
    out = { in: link, fail: true };
  }
  console.log(JSON.stringify(out));
}
