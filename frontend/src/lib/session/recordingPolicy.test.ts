import { describe, expect, it } from 'vitest';
import { framesAllowed, versionAtLeast } from './analysisFrames';
import {
  inputHoldWanted,
  mayStartRecording,
  mayStopRecording,
  pausingAction,
  policySettled,
  queryRecordingPolicy,
  recordingElapsed,
  requiredAction,
  type RequiredInputs
} from './recordingPolicy';

describe('policy answers', () => {
  it.each([
    [null, false],
    [{ fresh: true, known: false, team: true, policy: 'off' }, true],
    [{ fresh: false, known: false, team: false, policy: null }, false],
    [{ fresh: false, known: true, team: true, policy: 'required' }, false],
    [{ fresh: false, known: true, team: false, policy: 'required' }, true],
    [{ fresh: false, known: true, team: false, policy: null }, true],
    [{ fresh: false, known: true, team: false, policy: 'optional' }, false]
  ])('policySettled(%j) = %s', (answer, settled) => expect(policySettled(answer)).toBe(settled));

  it('asks at most three times and keeps the last policy', async () => {
    const answers = [Promise.reject(new Error('x')), Promise.resolve({ policy: 'optional', fresh: false, known: true, team: true }), Promise.resolve(null)];
    let asked = 0;
    const result = await queryRecordingPolicy(() => answers[asked++], () => true);
    expect(asked).toBe(3);
    expect(result).toEqual({ state: 'unknown', policy: 'optional' });
  });

  it('input is held until the policy is known, then while a required recording is missing', () => {
    expect(inputHoldWanted(false, 'optional', true)).toBe(true);
    expect(inputHoldWanted(true, 'required', false)).toBe(true);
    expect(inputHoldWanted(true, 'required', true)).toBe(false);
    expect(inputHoldWanted(true, 'off', false)).toBe(false);
  });
});

describe('the recorder', () => {
  it('starts only under a known policy that is not "off", and stops unless required', () => {
    expect(mayStartRecording('optional', true)).toBe(true);
    expect(mayStartRecording(null, true)).toBe(true);
    expect(mayStartRecording('off', true)).toBe(false);
    expect(mayStartRecording('optional', false)).toBe(false);
    expect(mayStopRecording('required')).toBe(false);
    expect(mayStopRecording('optional')).toBe(true);
  });

  it.each([
    [true, 'optional', false, 'inactive', null],
    [true, 'off', false, 'recording', 'stop'],
    [true, 'off', true, 'paused', 'stop'],
    [false, 'off', false, 'recording', 'pause'],
    [true, 'optional', true, 'recording', 'pause'],
    [true, 'optional', true, 'paused', null],
    [true, 'optional', false, 'paused', 'resume'],
    [true, 'optional', false, 'recording', null]
  ] as const)('known %s, %s, reconnecting %s, %s → %s', (known, policy, reconnecting, state, action) =>
    expect(pausingAction(known, policy, reconnecting, state)).toBe(action)
  );

  const base: RequiredInputs = { policy: 'required', picture: true, captureAllowed: true, closed: false, tried: false, running: false, ran: false };
  it.each([
    [{}, 'start'],
    [{ picture: false }, null],
    [{ tried: true }, null],
    [{ tried: true, running: true, ran: true }, null],
    [{ tried: true, ran: true }, 'end'],
    [{ captureAllowed: false }, 'end'],
    [{ closed: true, captureAllowed: false }, null],
    [{ policy: 'optional', captureAllowed: false }, null]
  ] as const)('requiredAction with %j → %s', (change, action) => expect(requiredAction({ ...base, ...change })).toBe(action));

  it.each([
    [0, '0:00'],
    [9_999, '0:09'],
    [65_000, '1:05'],
    [3_725_000, '62:05']
  ])('%s ms run as %s', (ms, text) => expect(recordingElapsed(ms)).toBe(text));
});

describe('frames', () => {
  it.each([
    ['2.1', '2.1.0', true],
    ['2.0.9', '2.1.0', false],
    ['2.1.0-beta', '2.1.0', true],
    ['10.0', '2.1.0', true],
    ['x.2', '0.2.0', true],
    ['', '2.1.0', false]
  ])('versionAtLeast(%s, %s) = %s', (a, b, at) => expect(versionAtLeast(a, b)).toBe(at));

  const on = { enabled: true, recording: true, hostVersion: '2.1.0', hostOs: 'windows', policyKnown: true, reconnecting: false };
  it.each([
    [{}, true],
    [{ hostOs: 'macos' }, true],
    [{ hostOs: 'linux' }, false],
    [{ hostVersion: '' }, false],
    [{ hostVersion: '2.0.9' }, false],
    [{ policyKnown: false }, false],
    [{ reconnecting: true }, false],
    [{ recording: false }, false],
    [{ enabled: false }, false]
  ])('framesAllowed with %j = %s', (change, allowed) => expect(framesAllowed({ ...on, ...change })).toBe(allowed));
});
