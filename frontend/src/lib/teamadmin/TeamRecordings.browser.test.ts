import { afterEach, beforeAll, beforeEach, expect, it, vi } from 'vitest';
import { cleanup, render } from 'vitest-browser-svelte';
import { setLanguage } from '$lib/i18n';
import { FakeBridge } from '$lib/testing/fakeBridge';
import TeamRecordings from './TeamRecordings.svelte';

let fake: FakeBridge;

beforeAll(() => setLanguage('en'));
beforeEach(() => {
  fake = new FakeBridge();
  (window as unknown as { __TESSALINE__: FakeBridge }).__TESSALINE__ = fake;
  fake.on('team_call', (args: { path: string }) =>
    args.path === '/v1/team/recording'
      ? { policy: 'required', storage: { kind: 'smb', windowsPath: '\\\\nas\\rec', unixPath: '/mnt/rec' }, hasSecret: false, hosted: null }
      : { recordings: [] }
  );
});
afterEach(() => {
  cleanup();
  delete (window as unknown as { __TESSALINE__?: FakeBridge }).__TESSALINE__;
});

it('without the right to edit: the policy, the kinds and the fields are disabled, and there is no Save', async () => {
  render(TeamRecordings, { canEdit: false });
  await vi.waitFor(() => expect(document.querySelector('[data-field="windowsPath"]')).not.toBeNull());
  const disabled = (sel: string) => [...document.querySelectorAll<HTMLButtonElement | HTMLInputElement>(sel)].map((e) => e.disabled);
  expect(disabled('[data-policy]')).toEqual([true, true, true]);
  expect(document.querySelector('[data-policy="required"]')!.getAttribute('aria-pressed')).toBe('true');
  expect(disabled('[data-kind]')).toEqual([true, true, true, true]);
  expect(disabled('[data-field]')).toEqual([true, true]);
  expect((document.querySelector('[data-field="windowsPath"]') as HTMLInputElement).value).toBe('\\\\nas\\rec');
  expect(document.querySelector('[data-save]')).toBeNull();
  // the "all" form lists the recordings too
  expect(document.querySelector('[data-no-recordings]')?.textContent).toBe('No recordings yet.');
});
