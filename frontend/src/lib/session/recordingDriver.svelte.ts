// The session view's side of the recording policy: for every connection of the session it asks
// the backend for the policy, holds the user's input (on the page and in the backend) until the
// policy is known and while a required recording does not run, and ends the session with
// "recording_required" when the policy cannot be learnt. Made while the session view is made;
// its effects end with the view.
import { untrack } from 'svelte';
import * as ipc from '../ipc';
import { inputHoldWanted, queryRecordingPolicy } from './recordingPolicy';
import type { ViewerSession } from './viewerSession.svelte';

export interface RecordingDriverOptions {
  /** Leaves the session as the view does (held keys released, full screen left). */
  leave: () => Promise<void>;
}

export class RecordingDriver {
  /** The policy of the last answer ("off", "optional", "required" or null). */
  policy = $state<string | null>(null);
  /** The connection the policy is known for; -1 before any. */
  policyConnection = $state(-1);
  /** Unix seconds when the query for the current connection began, and the accepted answer's account and team. */
  policyTime = 0;
  policyAccount: string | null = null;
  policyTeam: number | null = null;
  /** A recording runs (the recorder does not exist yet). */
  running = $state(false);

  private alive = true;

  constructor(
    private readonly session: ViewerSession,
    private readonly options: RecordingDriverOptions
  ) {
    $effect(() => {
      const connection = session.connection;
      untrack(() => void this.learn(connection));
    });
    $effect(() => {
      const held = inputHoldWanted(this.known, this.policy, this.running);
      untrack(() => {
        session.inputHeld = held;
        void ipc.viewerHold(held).catch(() => {});
      });
    });
    $effect(() => () => {
      this.alive = false;
    });
  }

  /** Whether the policy is known for the session's current connection. */
  get known(): boolean {
    return this.policyConnection === this.session.connection;
  }

  private async learn(connection: number): Promise<void> {
    const time = Math.floor(Date.now() / 1000);
    let account: string | null = null;
    let team: number | null = null;
    const ask = async () => {
      const answer = (await ipc.recordingPolicy()) as Record<string, unknown> | null;
      account = typeof answer?.account === 'string' ? answer.account : null;
      team = typeof answer?.teamId === 'number' ? answer.teamId : null;
      return answer;
    };
    const result = await queryRecordingPolicy(ask, () => this.alive && this.session.connection === connection);
    if (result.state === 'gone') return;
    this.policy = result.policy;
    if (result.state === 'known') {
      this.policyTime = time;
      this.policyAccount = account;
      this.policyTeam = team;
      this.policyConnection = connection;
    } else {
      this.endForRequiredRecording();
    }
  }

  /** Ends the session with "recording_required", unless it has already closed. */
  endForRequiredRecording(): void {
    if (this.session.closedReason !== null) return;
    this.session.closedReason = 'recording_required';
    void this.options.leave();
  }
}
