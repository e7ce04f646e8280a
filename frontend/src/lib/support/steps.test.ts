import { beforeAll, describe, expect, it } from 'vitest';
import type { HostStatus } from '$lib/home/hostStatus';
import { setLanguage, translate } from '$lib/i18n';
import { accentOf, canGoBack, logoOf, needsTerms, supportSteps, supportViewOf, type Brand, type SupportView } from './steps';

beforeAll(() => setLanguage('en'));

const view = (delivered: boolean, agreed = true): SupportView => ({ brand: null, technician: 'Tech-1', delivered, agreed });
const brand = (fields: Partial<Brand>): Brand => ({ name: 'Acme', message: '', color: '', logo: null, agreement: '', ...fields });

const ONLINE: HostStatus = { kind: 'online', id: '123 456 789' };
const CONNECTING: HostStatus = { kind: 'connecting' };
const DISABLED: HostStatus = { kind: 'disabled', id: '123 456 789' };
const SESSION: HostStatus = { kind: 'inSession', id: '123 456 789', viewer: 'Desk-2', since: 1 };
const offline = (error: string | null): HostStatus => ({ kind: 'offline', error });

const OPENED = ['opened', 'Invite opened', 'done'];

describe('support steps (delivered × status)', () => {
  it.each([
    ['not delivered, online', false, ONLINE, [OPENED, ['sending', 'Sending to Tech-1…', 'active'], ['waiting', 'Waiting for the connection request', 'todo']]],
    ['not delivered, connecting', false, CONNECTING, [OPENED, ['sending', 'Sending to Tech-1…', 'active'], ['waiting', 'Waiting for the connection request', 'todo']]],
    ['not delivered, offline', false, offline('timeout'), [OPENED, ['down', 'Offline: The connection timed out', 'error'], ['waiting', 'Waiting for the connection request', 'todo']]],
    ['delivered, online', true, ONLINE, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['waiting', 'Waiting for the connection request', 'active']]],
    ['delivered, disabled', true, DISABLED, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['waiting', 'Waiting for the connection request', 'active']]],
    ['delivered, offline', true, offline('timeout'), [OPENED, ['down', 'Offline: The connection timed out', 'error'], ['down', 'Offline: The connection timed out', 'error']]],
    ['delivered, offline "bogus"', true, offline('bogus'), [OPENED, ['down', 'Offline: Something went wrong', 'error'], ['down', 'Offline: Something went wrong', 'error']]],
    ['delivered, offline without code', true, offline(null), [OPENED, ['down', 'Offline: Something went wrong', 'error'], ['down', 'Offline: Something went wrong', 'error']]],
    ['delivered, in session', true, SESSION, [OPENED, ['sent', 'Sent to Tech-1', 'done'], ['connected', 'Desk-2 is connected', 'done']]],
    ['not delivered, in session', false, SESSION, [OPENED, ['sending', 'Sending to Tech-1…', 'active'], ['connected', 'Desk-2 is connected', 'done']]]
  ] as const)('%s', (_, delivered, status, want) => {
    const steps = supportSteps(view(delivered), status, translate).map((s) => [s.key, s.text, s.state]);
    expect(steps).toEqual(want);
  });

  it('names stay characters', () => {
    const evil = '<img src=x onerror=alert(1)>';
    const steps = supportSteps({ ...view(false), technician: evil }, { ...SESSION, viewer: `'{x}' ${evil}` }, translate);
    expect(steps[1].text).toBe(`Sending to ${evil}…`);
    expect(steps[2].text).toBe(`'{x}' ${evil} is connected`);
  });
});

describe('terms and back', () => {
  it.each([
    ['terms not agreed', { ...view(false, false), brand: brand({ agreement: 'Be nice.' }) }, true],
    ['terms agreed', { ...view(true, true), brand: brand({ agreement: 'Be nice.' }) }, false],
    ['brand without terms', { ...view(false, false), brand: brand({}) }, false],
    ['no brand', view(false, false), false]
  ] as const)('%s → asks: %s', (_, v, asks) => expect(needsTerms(v)).toBe(asks));

  it.each([
    [true, ONLINE, true],
    [true, offline('timeout'), true],
    [true, SESSION, false],
    [false, ONLINE, false]
  ] as const)('agreed %s, %o → back %s', (agreed, status, back) => expect(canGoBack(view(true, agreed), status)).toBe(back));
});

describe('brand', () => {
  it.each([
    ['#AbCdEf', '#AbCdEf'],
    ['#0a0B0c', '#0a0B0c'],
    ['', '#0d9488'],
    ['#abc', '#0d9488'],
    ['#abcdeg', '#0d9488'],
    ['#abcdef0', '#0d9488'],
    ['red', '#0d9488'],
    ['#abcdef;background:url(x)', '#0d9488'],
    [' #abcdef', '#0d9488']
  ])('colour %j → accent %s', (color, accent) => expect(accentOf(brand({ color }))).toBe(accent));

  it('no brand → the default accent', () => expect(accentOf(null)).toBe('#0d9488'));

  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/webp;base64,UklGRg==', true],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['https://example.com/logo.png', false],
    ['javascript:alert(1)', false]
  ])('logo %s shown: %s', (logo, shown) => expect(logoOf(brand({ logo }))).toBe(shown ? logo : null));

  it.each([
    [null, null],
    [[], null],
    ['text', null],
    [{}, { brand: null, technician: '', delivered: false, agreed: false }],
    [
      { brand: { name: 'Acme', color: 5, logo: '', agreement: null }, technician: 'Tech-1', delivered: 'yes', agreed: true },
      { brand: { name: 'Acme', message: '', color: '', logo: null, agreement: '' }, technician: 'Tech-1', delivered: false, agreed: true }
    ]
  ])('the view of %j', (value, want) => expect(supportViewOf(value)).toEqual(want));
});
