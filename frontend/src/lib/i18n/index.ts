// Texts and languages: one dictionary per language, looked up by dotted keys; ICU message format
// with the current language's plural rules. English and the current language are the only
// dictionaries a window loads.
import { IntlMessageFormat } from 'intl-messageformat';
import { derived, get, writable, type Readable } from 'svelte/store';

export interface Language {
  code: string;
  name: string;
  tag: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: 'en', name: 'English', tag: 'en-US' },
  { code: 'tr', name: 'Türkçe', tag: 'tr-TR' },
  { code: 'de', name: 'Deutsch', tag: 'de-DE' },
  { code: 'es', name: 'Español', tag: 'es-ES' },
  { code: 'pt', name: 'Português', tag: 'pt-BR' },
  { code: 'fr', name: 'Français', tag: 'fr-FR' },
  { code: 'it', name: 'Italiano', tag: 'it-IT' },
  { code: 'nl', name: 'Nederlands', tag: 'nl-NL' },
  { code: 'pl', name: 'Polski', tag: 'pl-PL' },
  { code: 'ru', name: 'Русский', tag: 'ru-RU' },
  { code: 'uk', name: 'Українська', tag: 'uk-UA' },
  { code: 'ja', name: '日本語', tag: 'ja-JP' },
  { code: 'ko', name: '한국어', tag: 'ko-KR' },
  { code: 'id', name: 'Bahasa Indonesia', tag: 'id-ID' },
  { code: 'vi', name: 'Tiếng Việt', tag: 'vi-VN' }
];

export const FALLBACK_LANGUAGE = 'en';
export const LOCALE_KEY = 'tessaline.locale';

export interface Dictionary {
  [name: string]: string | Dictionary;
}

type Loader = () => Promise<{ default: Dictionary }>;

// Each dictionary is its own module, fetched only when its language is needed.
const loaders: Record<string, Loader> = {
  en: () => import('./dictionaries/en'),
  tr: () => import('./dictionaries/tr'),
  de: () => import('./dictionaries/de'),
  es: () => import('./dictionaries/es'),
  pt: () => import('./dictionaries/pt'),
  fr: () => import('./dictionaries/fr'),
  it: () => import('./dictionaries/it'),
  nl: () => import('./dictionaries/nl'),
  pl: () => import('./dictionaries/pl'),
  ru: () => import('./dictionaries/ru'),
  uk: () => import('./dictionaries/uk'),
  ja: () => import('./dictionaries/ja'),
  ko: () => import('./dictionaries/ko'),
  id: () => import('./dictionaries/id'),
  vi: () => import('./dictionaries/vi')
};

const loaded = new Map<string, Dictionary>();
const loading = new Map<string, Promise<void>>();
const version = writable(0);

export const locale = writable<string>(FALLBACK_LANGUAGE);
const ready = writable(false);
export const textsReady: Readable<boolean> = ready;

/** The part before the first "-" when it is one of our languages, else "en". */
export function normalizeLanguage(tag: string | null | undefined): string {
  const base = (tag ?? '').split('-')[0];
  return base in loaders ? base : FALLBACK_LANGUAGE;
}

export function languageTag(code: string | null | undefined): string {
  const c = normalizeLanguage(code);
  return LANGUAGES.find((l) => l.code === c)!.tag;
}

export function readStoredLanguage(): string | null {
  try {
    return globalThis.localStorage?.getItem(LOCALE_KEY) ?? null;
  } catch {
    return null;
  }
}

export function storeLanguage(code: string): void {
  try {
    globalThis.localStorage?.setItem(LOCALE_KEY, code);
  } catch {
    // a failed write leaves the choice to this window
  }
}

function load(code: string): Promise<void> {
  if (loaded.has(code) || !(code in loaders)) return Promise.resolve();
  let pending = loading.get(code);
  if (!pending) {
    pending = loaders[code]().then(
      (m) => {
        loaded.set(code, m.default);
        loading.delete(code);
        version.update((v) => v + 1);
      },
      (e) => {
        loading.delete(code);
        throw e;
      }
    );
    loading.set(code, pending);
  }
  return pending;
}

/** The languages a lookup in `code` tries, in order. */
function chain(code: string): string[] {
  const out = [code];
  const base = code.split('-')[0];
  if (base !== code) out.push(base);
  if (!out.includes(FALLBACK_LANGUAGE)) out.push(FALLBACK_LANGUAGE);
  return out;
}

/** Makes `code` the current language once its dictionaries are there. */
export async function setLanguage(code: string): Promise<void> {
  await Promise.all(chain(code).map(load));
  locale.set(code);
}

export function applyStoredLanguage(): Promise<void> {
  const stored = readStoredLanguage();
  if (stored && stored !== get(locale)) return setLanguage(stored);
  return Promise.resolve();
}

function viewLanguage(): string | null {
  if (typeof navigator === 'undefined') return null;
  return navigator.language || navigator.languages?.[0] || null;
}

/** The language a page starts in: the stored one, else the web view's, cut at "-". */
export function firstLanguage(stored: string | null, view: string | null): string {
  const first = stored ?? (view ? view.split('-')[0] : FALLBACK_LANGUAGE);
  return first in loaders || first.split('-')[0] in loaders ? first : FALLBACK_LANGUAGE;
}

/** Loads English and the first language; pages render once this settles. */
export async function initTexts(): Promise<void> {
  const first = firstLanguage(readStoredLanguage(), viewLanguage());
  try {
    await setLanguage(first);
  } catch {
    await setLanguage(FALLBACK_LANGUAGE);
  }
  ready.set(true);
}

function leaf(dict: Dictionary | undefined, key: string): string | undefined {
  let node: string | Dictionary | undefined = dict;
  for (const name of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[name];
  }
  return typeof node === 'string' ? node : undefined;
}

const formats = new Map<string, IntlMessageFormat>();

function format(lang: string, text: string, values?: Record<string, unknown>): string {
  const id = `${lang}\u0000${text}`;
  let f = formats.get(id);
  if (!f) {
    // Apostrophes are plain characters here, never quotes, and "<" is never markup.
    f = new IntlMessageFormat(text.replace(/'/g, "''"), lang, undefined, { ignoreTag: true });
    formats.set(id, f);
  }
  try {
    return String(f.format(values as Record<string, string>));
  } catch {
    return text;
  }
}

export type TextValues = Record<string, string | number | boolean | Date | null | undefined>;

/** Looks `key` up in `code`: that language, its base, English, the caller's default, the key. */
export function lookup(code: string, key: string, values?: TextValues, fallback?: string): string {
  for (const lang of chain(code)) {
    const text = leaf(loaded.get(lang), key);
    if (text !== undefined) return format(lang, text, values);
  }
  if (fallback !== undefined) return format(code.split('-')[0], fallback, values);
  return key;
}

/** The text function in the current language, outside components. */
export function translate(key: string, values?: TextValues, fallback?: string): string {
  return lookup(get(locale), key, values, fallback);
}

export type Translate = (key: string, values?: TextValues, fallback?: string) => string;

/** The reactive text function: every text shown through it follows the current language. */
export const t: Readable<Translate> = derived([locale, version], ([$locale]) => {
  return (key: string, values?: TextValues, fallback?: string) => lookup($locale, key, values, fallback);
});

/** Every key of a dictionary, dotted. */
export function keysOf(dict: Dictionary, prefix = ''): string[] {
  return Object.entries(dict).flatMap(([name, v]) =>
    typeof v === 'string' ? [prefix + name] : keysOf(v, `${prefix}${name}.`)
  );
}
