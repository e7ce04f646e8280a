import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, MemoryStorage } from '$lib/testing/fakeBridge';
import { errandOutcome, runJob, type JobRow, type JobWork } from './bulk';
import { errandErrorKey, failureOffersWake, tabsFor, takesInstaller, type ErrandReply } from './errands';
import {
  breadcrumbs,
  folderNameOk,
  healthSize,
  joinPath,
  parsePackageIds,
  programMatchesRow,
  remoteFileSize,
  restartDetail,
  rootEntryView,
  searchByWords,
  uptimeText,
  usedPercent
} from './format';
import { PACKAGE_LISTS_KEY, readPackageLists, withList } from './packageLists';
import { PanelErrands } from './panelErrands.svelte';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

describe('capabilities', () => {
  it.each([
    ['linux', ['general', 'files', 'setup']],
    ['windows', ['general', 'apps', 'files', 'updates', 'setup']],
    ['macos', ['general', 'apps', 'files', 'updates', 'setup']],
    ['android', ['general', 'files']],
    ['', ['general', 'files']]
  ])('%s has the tabs %j', (os, tabs) => expect(tabsFor(os)).toEqual(tabs));

  it.each([
    ['linux', '/home/me/tool.appimage', true],
    ['linux', 'setup.exe', false],
    ['windows', 'C:\\dl\\Setup.EXE', true],
    ['windows', 'tool.AppImage', false],
    ['macos', 'app.mpkg', true],
    ['macos', 'noext', false],
    ['plan9', 'a.exe', false]
  ])('%s takes %s as installer: %s', (os, file, ok) => expect(takesInstaller(os, file)).toBe(ok));

  it.each([
    ['no_password', 'unattendedList.error.no_password', false],
    ['host_too_old', 'unattendedList.error.host_too_old', false],
    ['signed_out', 'unattendedList.error.signed_out', false],
    ['busy', 'unattendedList.error.busy', true],
    ['host_offline', 'unattendedList.error.unreachable', true],
    ['constructor', 'unattendedList.error.unreachable', true]
  ])('failure %s reads %s, wake offered: %s', (code, key, wake) => {
    expect(errandErrorKey(code)).toBe(key);
    expect(failureOffersWake(code)).toBe(wake);
  });
});

describe('reading reports', () => {
  it.each([
    [1.5 * GiB, '1.5 GB'],
    [12 * GiB, '12 GB'],
    [GiB, '1.0 GB'],
    [700 * MiB, '700 MB'],
    [GiB - 1, '1024 MB']
  ])('health size %d = %s', (bytes, text) => expect(healthSize(bytes)).toBe(text));

  it.each([
    [0, '1 KB'],
    [1536, '2 KB'],
    [MiB - 1, '1024 KB'],
    [3 * MiB, '3 MB'],
    [12.4 * GiB, '12 GB']
  ])('remote file size %d = %s', (bytes, text) => expect(remoteFileSize(bytes)).toBe(text));

  it('RAM in whole percent, 0 without a total', () => {
    expect(usedPercent(1, 3)).toBe(33);
    expect(usedPercent(5, 0)).toBe(0);
  });

  it.each([
    [90000, 'unattendedList.upDays', { d: 1, h: 1 }],
    [3700, 'unattendedList.upHours', { h: 1, m: 1 }],
    [59, 'unattendedList.upHours', { h: 0, m: 0 }],
    [86400 * 3 + 3600 * 23 + 59 * 60, 'unattendedList.upDays', { d: 3, h: 23 }]
  ])('up for %d s', (seconds, key, values) => expect(uptimeText(seconds)).toEqual({ key, values }));
});

describe('program search', () => {
  const apps = ['zoom', 'Visual Studio Code', 'Code Writer', 'Notepad', 'code'].map((name) => ({ name }));
  const names = (text: string) => searchByWords(apps, text).map((a) => a.name);

  it('sorts by name ignoring case without a search', () =>
    expect(names('  ')).toEqual(['code', 'Code Writer', 'Notepad', 'Visual Studio Code', 'zoom']));
  it('keeps names holding every word, those starting with the first word first', () => {
    expect(names('code')).toEqual(['code', 'Code Writer', 'Visual Studio Code']);
    expect(names('CODE studio')).toEqual(['Visual Studio Code']);
    expect(names('writer code')).toEqual(['Code Writer']);
    expect(names('excel')).toEqual([]);
  });

  it.each([
    ['Zoom', 'Zoom Workplace (64-bit)', true],
    [' notepad++ ', 'Notepad++', true],
    ['Notepad++', 'Notepad++ (64-bit x64)', true],
    ['Zoo', 'Zoom Workplace', false],
    ['Code', 'Visual Studio Code', true],
    ['VLC media player', 'VLC', false],
    ['!!', 'Tool !!', false]
  ])('%s matches the row %s: %s', (program, row, hit) => expect(programMatchesRow(program, row)).toBe(hit));
});

describe('remote paths', () => {
  it.each([
    ['C:\\Users\\me', [['C:', 'C:\\'], ['Users', 'C:\\Users'], ['me', 'C:\\Users\\me']]],
    ['D:\\', [['D:', 'D:\\']]],
    ['/home/me', [['/', '/'], ['home', '/home'], ['me', '/home/me']]],
    ['/', [['/', '/']]]
  ])('breadcrumbs of %s', (path, crumbs) =>
    expect(breadcrumbs(path).map((c) => [c.name, c.path])).toEqual(crumbs));

  it.each([
    ['C:\\', 'x', 'C:\\x'],
    ['C:\\Users', 'x', 'C:\\Users\\x'],
    ['/', 'x', '/x'],
    ['/home', 'x', '/home/x']
  ])('%s joined with %s = %s', (dir, name, path) => expect(joinPath(dir, name)).toBe(path));

  it.each([
    ['Network', { name: 'Network', drive: false, where: null }],
    ['C:\\', { name: 'C:', drive: true, where: null }],
    ['/', { name: '/', drive: true, where: null }],
    ['/home/me', { name: 'me', drive: false, where: '/home' }],
    ['C:\\Users\\me\\Desktop', { name: 'Desktop', drive: false, where: 'C:\\Users\\me' }]
  ])('root entry %s', (text, view) => expect(rootEntryView(text)).toEqual(view));

  it.each([
    ['new', true],
    ['  new  ', true],
    ['a/b', false],
    ['a\\b', false],
    ['   ', false]
  ])('folder name %j usable: %s', (name, ok) => expect(folderNameOk(name)).toBe(ok));
});

describe('packages and updates', () => {
  it('parses typed IDs in first order, each once, dropping invalid ones', () =>
    expect(parsePackageIds('Google.Chrome, 7zip.7zip;Google.Chrome bad/id\n vlc')).toEqual(['Google.Chrome', '7zip.7zip', 'vlc']));

  it('cuts the restart mark from an update detail', () => {
    expect(restartDetail('2 MB \u21bb')).toEqual({ detail: '2 MB', restarts: true });
    expect(restartDetail('2 MB\u21bb')).toEqual({ detail: '2 MB\u21bb', restarts: false });
  });

  describe('stored lists', () => {
    let storage: MemoryStorage;
    beforeEach(() => {
      storage = new MemoryStorage();
      vi.stubGlobal('localStorage', storage);
    });
    afterEach(() => vi.unstubAllGlobals());

    it('drops junk lists and reads unreadable JSON as none', () => {
      storage.setItem(
        PACKAGE_LISTS_KEY,
        JSON.stringify([
          { name: 'base', ids: ['Google.Chrome'] },
          { name: 3, ids: [] },
          { name: 'x', ids: 'a' },
          { name: 'bad', ids: ['ok', 'no/slash'] },
          null,
          { name: 'empty', ids: [] }
        ])
      );
      expect(readPackageLists()).toEqual([
        { name: 'base', ids: ['Google.Chrome'] },
        { name: 'empty', ids: [] }
      ]);
      storage.setItem(PACKAGE_LISTS_KEY, '{oops');
      expect(readPackageLists()).toEqual([]);
      storage.setItem(PACKAGE_LISTS_KEY, '{"name":"a","ids":[]}');
      expect(readPackageLists()).toEqual([]);
    });

    it('saving under an existing name replaces that list in place', () => {
      const lists = [
        { name: 'a', ids: ['1'] },
        { name: 'b', ids: ['2'] },
        { name: 'c', ids: ['3'] }
      ];
      expect(withList(lists, { name: 'b', ids: ['9'] }).map((l) => `${l.name}:${l.ids}`)).toEqual(['a:1', 'b:9', 'c:3']);
      expect(withList(lists, { name: 'B', ids: ['9'] }).map((l) => l.name)).toEqual(['a', 'b', 'c', 'B']);
    });
  });
});

describe('errand line', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = new FakeBridge();
    vi.stubGlobal('window', { __TESSALINE__: fake });
  });
  afterEach(() => vi.unstubAllGlobals());

  it('runs one errand at a time in the order asked and busy names the running one until the last ends', async () => {
    const log: string[] = [];
    const gates: (() => void)[] = [];
    fake.on('errand', (args) => {
      log.push(`start ${args.asks[0].kind}`);
      return new Promise((resolve) =>
        gates.push(() => {
          log.push(`end ${args.asks[0].kind}`);
          resolve([{ kind: 'done', ok: true, reason: '' }]);
        })
      );
    });
    const line = new PanelErrands(() => 42);
    const look = line.ask('look', [{ kind: 'health' }]);
    const power = line.ask('restart', [{ kind: 'power', action: 'restart' }]);
    await vi.waitFor(() => expect(gates.length).toBe(1));
    expect(line.busy).toBe('look');
    gates[0]();
    await look;
    expect(line.busy).not.toBeNull();
    await vi.waitFor(() => expect(gates.length).toBe(2));
    gates[1]();
    expect(await power).toEqual([{ kind: 'done', ok: true, reason: '' }]);
    expect(log).toEqual(['start health', 'end health', 'start power', 'end power']);
    expect(line.busy).toBeNull();
    expect(fake.callsOf('errand')[0].args).toEqual({ id: '42', asks: [{ kind: 'health' }], install: null, transfer: null });
  });

  it('a failure sets the error text and the wake offer, a success clears the offer', async () => {
    let answer: () => Promise<unknown> = () => Promise.reject('host_offline');
    fake.on('errand', () => answer());
    const line = new PanelErrands(() => 1);
    expect(await line.ask('look', [])).toBeNull();
    expect([line.errorKey, line.wakeOffer]).toEqual(['unattendedList.error.unreachable', true]);
    answer = () => Promise.reject('no_password');
    await line.ask('look', []);
    expect([line.errorKey, line.wakeOffer]).toEqual(['unattendedList.error.no_password', false]);
    answer = () => Promise.reject('timeout');
    await line.ask('look', []);
    answer = () => Promise.resolve([]);
    expect(await line.ask('look', [])).toEqual([]);
    expect([line.errorKey, line.wakeOffer, line.busy]).toEqual([null, false, null]);
  });
});

describe('bulk jobs', () => {
  it.each([
    [[{ kind: 'done', ok: true, reason: 'restart_needed' }], { ok: true, result: 'restart_needed' }],
    [[{ kind: 'done', ok: true, reason: '' }, { kind: 'done', ok: false, reason: 'not_allowed' }], { ok: false, failure: 'not_allowed' }],
    [
      [{ kind: 'rows', rows: [{ key: 'a', name: 'A', detail: 'ok' }, { key: 'b', name: 'B', detail: 'failed' }, { key: 'c', name: 'C', detail: 'x' }] }],
      { ok: false, failure: 'b, c' }
    ],
    [[{ kind: 'rows', rows: [{ key: 'a', name: 'A', detail: 'ok' }] }], { ok: true, result: '' }],
    [[], { ok: true, result: '' }]
  ] as [ErrandReply[], unknown][])('outcome of %j', (replies, outcome) => expect(errandOutcome(replies)).toEqual(outcome));

  interface Dev {
    name: string;
    wakeable: boolean;
  }
  const rowsOf = (...names: string[]): JobRow<Dev>[] =>
    names.map((n) => ({ device: { name: n, wakeable: n.startsWith('w') }, status: 'waiting', detail: '' }));

  function work(overrides: Partial<JobWork<Dev>>, log: string[]): JobWork<Dev> {
    return {
      action: async (d) => {
        log.push(`run ${d.name}`);
        return '';
      },
      wake: async (d) => {
        log.push(`wake ${d.name}`);
        return true;
      },
      wakeable: (d) => d.wakeable,
      wait: async (ms) => void log.push(`wait ${ms}`),
      stopped: () => false,
      ...overrides
    };
  }

  it('wakes an unreachable wakeable device, waits 60 s and tries once more', async () => {
    const log: string[] = [];
    const rows = rowsOf('wake-me', 'plain');
    const offline = async (d: Dev) => {
      log.push(`run ${d.name}`);
      throw 'host_offline';
    };
    await runJob(rows, work({ action: offline }, log));
    expect(log).toEqual(['run wake-me', 'run plain', 'wake wake-me', 'wait 60000', 'run wake-me']);
    expect(rows.map((r) => [r.status, r.detail])).toEqual([
      ['failed', 'host_offline'],
      ['failed', 'host_offline']
    ]);
  });

  it('a failed wake goes to the second try at once; other failures are final', async () => {
    const log: string[] = [];
    let tries = 0;
    const rows = rowsOf('w1', 'w2');
    await runJob(
      rows,
      work(
        {
          action: async (d) => {
            log.push(`run ${d.name}`);
            tries += 1;
            if (d.name === 'w2') throw 'not_allowed';
            if (tries === 1) throw 'timeout';
            return 'fine';
          },
          wake: async () => {
            log.push('wake');
            throw 'no_address';
          }
        },
        log
      )
    );
    expect(log).toEqual(['run w1', 'run w2', 'wake', 'run w1']);
    expect(rows.map((r) => [r.status, r.detail])).toEqual([
      ['done', 'fine'],
      ['failed', 'not_allowed']
    ]);
  });

  it('runs at most four devices at a time; a stop leaves running ones to finish', async () => {
    let running = 0;
    let most = 0;
    let stop = false;
    const gates: (() => void)[] = [];
    const rows = rowsOf('a', 'b', 'c', 'd', 'e', 'f');
    rows.splice(2, 0, { device: { name: 'skip', wakeable: false }, status: 'skipped', detail: '' });
    const job = runJob(
      rows,
      work(
        {
          action: () => {
            running += 1;
            most = Math.max(most, running);
            return new Promise((resolve) =>
              gates.push(() => {
                running -= 1;
                resolve('ok');
              })
            );
          },
          stopped: () => stop
        },
        []
      )
    );
    await vi.waitFor(() => expect(gates.length).toBe(4));
    gates[0]();
    await vi.waitFor(() => expect(gates.length).toBe(5));
    stop = true;
    for (const g of gates.slice(1)) g();
    await job;
    expect(most).toBe(4);
    expect(rows.map((r) => `${r.device.name}:${r.status}`)).toEqual(['a:done', 'b:done', 'skip:skipped', 'c:done', 'd:done', 'e:done', 'f:stopped']);
  });
});
