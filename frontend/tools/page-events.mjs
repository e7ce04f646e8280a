// Writes src/lib/pageEvents.ts, the pages' types of a viewer session's events, from the
// list of kinds and fields the program writes them by (app/viewer/page_events.json, which the
// program's own tests check its writer against). Run `npm run events` after changing the list;
// src/lib/pageEvents.test.ts fails while the checked-in file differs from what this writes.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const listUrl = new URL('../../app/viewer/page_events.json', import.meta.url);
export const typesUrl = new URL('../src/lib/pageEvents.ts', import.meta.url);

const NUMBERS = new Set(['u8', 'u16', 'u32', 'u64', 'i32', 'f32']);
const NAME = /^[A-Za-z_$][\w$]*$/;
const WIDTH = 110;

/** The TypeScript type of a type of the list ("u32", "HostWindow[]", "'a'|'b'", "string?"). */
function typeOf(text, records) {
  let t = text;
  const nullable = t.endsWith('?');
  if (nullable) t = t.slice(0, -1);
  const array = t.endsWith('[]');
  if (array) t = t.slice(0, -2);
  let ts;
  if (t === 'bool') ts = 'boolean';
  else if (t === 'string') ts = 'string';
  else if (NUMBERS.has(t)) ts = 'number';
  else if (/^'[^']*'(\|'[^']*')*$/.test(t)) ts = t.split('|').join(' | ');
  else if (Object.hasOwn(records, t)) ts = t;
  else throw new Error(`the list has no type "${text}"`);
  if (array) ts = ts.includes(' | ') ? `(${ts})[]` : `${ts}[]`;
  return nullable ? `${ts} | null` : ts;
}

const key = (name) => (NAME.test(name) ? name : JSON.stringify(name));

function members(fields, records) {
  return Object.entries(fields).map(([name, type]) => `${key(name)}: ${typeOf(type, records)};`);
}

/** The module's text for the parsed list. */
export function renderPageEvents(list) {
  const { records, kinds } = list;
  const out = [
    '// Made by tools/page-events.mjs from app/viewer/page_events.json: change the list and run',
    '// `npm run events`, never this file.',
    ''
  ];
  for (const [name, fields] of Object.entries(records)) {
    if (!NAME.test(name)) throw new Error(`record name "${name}"`);
    out.push(`export interface ${name} {`, ...members(fields, records).map((m) => `  ${m}`), '}', '');
  }
  out.push("/** One event of a viewer session's channel, told apart by `kind`. */", 'export type ViewerEvent =');
  for (const [kind, fields] of Object.entries(kinds)) {
    const all = [`kind: ${JSON.stringify(kind).replaceAll('"', "'")};`, ...members(fields, records)];
    const line = `  | { ${all.join(' ').slice(0, -1)} }`;
    if (line.length <= WIDTH) out.push(line);
    else out.push('  | {', ...all.map((m) => `      ${m}`), '    }');
  }
  out[out.length - 1] += ';';
  out.push(
    '',
    "export type ViewerEventKind = ViewerEvent['kind'];",
    '',
    '/** The event of one kind. */',
    'export type EventOf<K extends ViewerEventKind> = Extract<ViewerEvent, { kind: K }>;',
    ''
  );
  return out.join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  writeFileSync(typesUrl, renderPageEvents(JSON.parse(readFileSync(listUrl, 'utf8'))));
}
