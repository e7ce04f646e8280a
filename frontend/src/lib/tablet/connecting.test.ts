import { describe, expect, it } from 'vitest';
import { connectingName, connectingSteps, rowFor } from './connecting';

describe('connecting screen', () => {
  it.each([
    [true, false, [['tablet.reach', 'done'], ['tablet.approval', 'active']]],
    [true, true, [['tablet.reach', 'done'], ['tablet.approval', 'active']]],
    [false, false, [['tablet.reach', 'active'], ['tablet.approval', 'waiting']]],
    [false, true, [['tablet.reach', 'active']]]
  ])('awaiting %s, saved password %s', (awaiting, saved, want) => {
    expect(connectingSteps(awaiting, saved).map((s) => [s.key, s.state])).toEqual(want);
  });

  it('finds the row by the digits of its ID and names the device in order of preference', () => {
    const rows = [
      { id: 123456789, alias: 'Desk', hostName: 'pc-1' },
      { id: 555000111, alias: null, hostName: '' }
    ];
    expect(rowFor(rows, '123 456 789')?.alias).toBe('Desk');
    expect(rowFor(rows, '999999999')).toBeNull();
    expect(rowFor(rows, null)).toBeNull();
    expect(connectingName(rows[0], 'Office', '123456789')).toBe('Desk');
    expect(connectingName(rows[1], 'Office', '555000111')).toBe('Office');
    expect(connectingName(null, null, '555000111')).toBe('555-000-111');
  });
});
