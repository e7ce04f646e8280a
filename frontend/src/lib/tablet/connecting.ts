// What the rail's connecting screen shows about the attempt: the device it reaches, by the
// recent-devices row when there is one, and the steps of the attempt.
import { formatId } from '../ids';

export type StepState = 'done' | 'active' | 'waiting';

export interface ConnectingStep {
  key: 'tablet.reach' | 'tablet.approval';
  state: StepState;
}

/** The part of a recent-devices row the screen reads. */
export interface ConnectingRow {
  id: number | string;
  alias?: string | null;
  hostName?: string | null;
  os?: string | null;
  savedPassword?: boolean;
}

const OS_NAMES: Record<string, string> = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };

/** The OS as people name it, or null for one without a name here. */
export function osName(os: string | null | undefined): string | null {
  return (os && OS_NAMES[os]) || null;
}

/**
 * Reaching the computer, then waiting for its user. A device with a saved password is let in
 * without anyone accepting, so the second step shows only once the host asks its user after all.
 */
export function connectingSteps(awaitingApproval: boolean, savedPassword: boolean): ConnectingStep[] {
  if (awaitingApproval) {
    return [
      { key: 'tablet.reach', state: 'done' },
      { key: 'tablet.approval', state: 'active' }
    ];
  }
  const steps: ConnectingStep[] = [{ key: 'tablet.reach', state: 'active' }];
  if (!savedPassword) steps.push({ key: 'tablet.approval', state: 'waiting' });
  return steps;
}

const digits = (id: string | number | null | undefined) => String(id ?? '').replace(/\D/g, '');

/** The row of the device being connected, found by the digits of its ID. */
export function rowFor<T extends ConnectingRow>(rows: readonly T[], target: string | null): T | null {
  const want = digits(target);
  return (want && rows.find((r) => digits(r.id) === want)) || null;
}

/** Alias, host name, the program mode's host, else the formatted ID. */
export function connectingName(row: ConnectingRow | null, programHost: string | null | undefined, target: string | null): string {
  return row?.alias || row?.hostName || programHost || formatId(target);
}
