// The shortcut command once the program serves it, through the shell's bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../testing/fakeBridge';
import { createShortcut, shortcutName } from './shortcut';

vi.mock('../commands.json', async (original) => {
  const rows = ((await original()) as { default: { name: string; served: boolean }[] }).default;
  return { default: rows.map((r) => (r.name === 'create_program_shortcut' ? { ...r, served: true } : r)) };
});

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge();
  vi.stubGlobal('window', { __TESSALINE__: fake });
});
afterEach(() => vi.unstubAllGlobals());

const form = { id: '123456789', program: 'Notes', icon: 'data:image/png;base64,AA==', desktop: false, dock: true, platform: 'linux' as const };

describe('program shortcuts', () => {
  it('Create sends the device, the program, the trimmed name and the picture; dock only on a Mac', async () => {
    fake.on('create_program_shortcut', () => ({}));
    expect(await createShortcut({ ...form, name: '  Notes · Office ' })).toBe(true);
    expect(await createShortcut({ ...form, name: 'On a Mac', platform: 'mac', desktop: true })).toBe(true);
    expect(fake.calls.filter((c) => c.cmd === 'create_program_shortcut').map((c) => c.args)).toEqual([
      { id: '123456789', program: 'Notes', label: 'Notes · Office', icon: 'data:image/png;base64,AA==', desktop: false, dock: false },
      { id: '123456789', program: 'Notes', label: 'On a Mac', icon: 'data:image/png;base64,AA==', desktop: true, dock: true }
    ]);
  });

  it('a failure answers false; a blank name sends nothing', async () => {
    fake.on('create_program_shortcut', () => Promise.reject('disk full'));
    expect(await createShortcut({ ...form, name: 'Notes' })).toBe(false);
    expect(await createShortcut({ ...form, name: '   ' })).toBe(false);
    expect(fake.calls.filter((c) => c.cmd === 'create_program_shortcut')).toHaveLength(1);
  });

  it.each([
    ['Notes', 'notes', 'Notes'],
    ['Notes', ' Office ', 'Notes · Office'],
    ['Notes', '', 'Notes'],
    ['x'.repeat(100), 'Office', 'x'.repeat(80)]
  ])('%j on %j is offered as %j', (program, host, name) => expect(shortcutName(program, host)).toBe(name));
});
