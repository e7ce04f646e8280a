// The key row's modifiers: a tap holds one for the next action ("once"), a second tap within
// 350 ms locks it, another tap lets go. The held ones are wrapped around the input they apply to.
import type { InputEvent } from '../session-input/keys';

export const MODIFIER_KEYS = ['Control', 'Alt', 'Shift', 'Meta'] as const;
export type ModifierKey = (typeof MODIFIER_KEYS)[number];
export type StickyState = 'off' | 'once' | 'locked';

export const LOCK_MS = 350;

const key = (k: string, down: boolean): InputEvent => ({ Key: { key: k, down } });

export class StickyModifiers {
  readonly held = new Map<ModifierKey, { locked: boolean; at: number }>();
  /** The modifiers kept down around a running button press. */
  during: ModifierKey[] = [];

  tap(k: ModifierKey, time: number): void {
    const h = this.held.get(k);
    if (!h) this.held.set(k, { locked: false, at: time });
    else if (!h.locked && time - h.at <= LOCK_MS) this.held.set(k, { locked: true, at: time });
    else this.held.delete(k);
  }

  state(k: ModifierKey): StickyState {
    const h = this.held.get(k);
    return !h ? 'off' : h.locked ? 'locked' : 'once';
  }

  get any(): boolean {
    return this.held.size > 0;
  }

  private order(): ModifierKey[] {
    return MODIFIER_KEYS.filter((k) => this.held.has(k));
  }

  private forgetOnce(): void {
    for (const [k, h] of [...this.held]) if (!h.locked) this.held.delete(k);
  }

  /** The held modifiers down, the events, the modifiers up in reverse; "once" ones are then let go. */
  around(events: InputEvent[]): InputEvent[] {
    const out = this.alongside(events);
    this.forgetOnce();
    return out;
  }

  /** The start of a press: the held modifiers go down and stay down until `end`. */
  begin(events: InputEvent[]): InputEvent[] {
    this.during = this.order();
    this.forgetOnce();
    return [...this.during.map((k) => key(k, true)), ...events];
  }

  end(events: InputEvent[]): InputEvent[] {
    const mods = this.during;
    this.during = [];
    return [...events, ...[...mods].reverse().map((k) => key(k, false))];
  }

  /** Like `around`, but lets go of nothing. */
  alongside(events: InputEvent[]): InputEvent[] {
    const mods = this.order();
    return [...mods.map((k) => key(k, true)), ...events, ...[...mods].reverse().map((k) => key(k, false))];
  }
}
