import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { IntlMessageFormat } from 'intl-messageformat';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/fakeBridge';
import en from './dictionaries/en';
import { firstLanguage, keysOf, LANGUAGES, languageTag, lookup, normalizeLanguage, setLanguage, translate, type Dictionary } from './index';

afterEach(() => vi.unstubAllGlobals());

const ONLY_ENGLISH = ['mobile.tapToType'];

async function dictionary(code: string): Promise<Dictionary> {
  return (await import(`./dictionaries/${code}.ts`)).default;
}

describe('languages', () => {
  it.each([
    ['pt-BR', 'pt'],
    ['de-AT', 'de'],
    ['ja', 'ja'],
    ['zh', 'en'],
    ['zh-CN', 'en'],
    ['', 'en'],
    [null, 'en']
  ])('normalizeLanguage(%s) = %s', (tag, code) => expect(normalizeLanguage(tag)).toBe(code));

  it('regional tags follow the code', () => {
    expect(languageTag('pt')).toBe('pt-BR');
    expect(languageTag('xx')).toBe('en-US');
  });

  it.each([
    [null, 'pt-BR', 'pt'],
    [null, 'zh-CN', 'en'],
    [null, 'de', 'de'],
    [null, null, 'en'],
    ['ja', 'de-DE', 'ja'],
    ['zh', 'de-DE', 'en']
  ])('stored %s, web view %s → %s', (stored, view, first) => expect(firstLanguage(stored, view)).toBe(first));

  it('a stored language opens the page in it', async () => {
    const storage = new MemoryStorage();
    storage.setItem('tessaline.locale', 'ja');
    vi.stubGlobal('localStorage', storage);
    vi.stubGlobal('navigator', { language: 'de-DE', languages: ['de-DE'] });
    const { initTexts, locale } = await import('./index');
    await initTexts();
    let current = '';
    locale.subscribe((c) => (current = c))();
    expect(current).toBe('ja');
    expect(translate('common.close')).toBe('閉じる');
  });
});

describe('lookup', () => {
  it('formats plurals in the current language', async () => {
    await setLanguage('en');
    expect(translate('files.count', { count: 1 })).toBe('1 file');
    expect(translate('files.count', { count: 3 })).toBe('3 files');
    await setLanguage('ru');
    expect(translate('files.count', { count: 3 })).toBe('3 файла');
    expect(translate('files.count', { count: 5 })).toBe('5 файлов');
  });

  it('falls back: regional → base → English → the default → the key', async () => {
    await setLanguage('ja');
    expect(translate('mobile.tapToType')).toBe('Tap to type');
    await setLanguage('pt-BR');
    expect(translate('common.close')).toBe('Fechar');
    expect(translate('nothing.here', { n: 'x' }, 'Default {n}')).toBe('Default x');
    expect(translate('nothing.here')).toBe('nothing.here');
  });

  it('"<" and "\'" are plain characters', async () => {
    await setLanguage('en');
    // The rules are those of every text; the caller's default text is formatted alike.
    expect(lookup('en', 'no.key', { name: 'N', x: 'X' }, "It's <b>{name}</b> '{x}'")).toBe("It's <b>N</b> 'X'");
  });
});

describe('dictionaries', () => {
  const enKeys = keysOf(en).sort();

  it('every language has the English keys, and every text is a valid message', async () => {
    for (const { code } of LANGUAGES) {
      const dict = await dictionary(code);
      const keys = keysOf(dict).sort();
      const want = code === 'en' ? enKeys : enKeys.filter((k) => !ONLY_ENGLISH.includes(k));
      expect(keys, code).toEqual(want);
      const broken: string[] = [];
      for (const k of keys) {
        try {
          new IntlMessageFormat(lookupText(dict, k).replace(/'/g, "''"), code, undefined, { ignoreTag: true });
        } catch (e) {
          broken.push(`${code} ${k}: ${String(e)}`);
        }
      }
      expect(broken).toEqual([]);
    }
  }, 30_000);

  it('English holds every key the sources look up', () => {
    const root = join(__dirname, '..', '..');
    const used = new Set<string>();
    const lookupCall = /(?:\$t|\btranslate|\btr)\(\s*['"]([A-Za-z][\w]*(?:\.[\w]+)+)['"]/g;
    for (const file of sources(root)) {
      for (const m of readFileSync(file, 'utf8').matchAll(lookupCall)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(5);
    const missing = [...used].filter((k) => !enKeys.includes(k));
    expect(missing).toEqual([]);
  });
});

function lookupText(dict: Dictionary, key: string): string {
  return key.split('.').reduce<unknown>((n, k) => (n as Dictionary)[k], dict) as string;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) return name === 'dictionaries' ? [] : sources(full);
    return /\.(ts|svelte)$/.test(name) && !/\.test\.ts$/.test(name) ? [full] : [];
  });
}
