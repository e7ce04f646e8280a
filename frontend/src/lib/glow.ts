// The glow frame's notices of remote errands: the list the card keeps, and each notice's line.
import type { Translate } from './i18n';

/** One errand as the backend reports it; `id` names the viewer when `viewer` is empty. */
export interface GlowNotice {
  action?: unknown;
  viewer?: unknown;
  program?: unknown;
  id?: unknown;
}

export const MAX_GLOW_NOTICES = 3;

/** The errand actions with a line of their own; any other action gets the line of "other". */
export const GLOW_ACTIONS: readonly string[] = Object.freeze([
  'screenshot',
  'running',
  'installed',
  'quit',
  'open',
  'restart',
  'shutdown',
  'sleep',
  'install',
  'files',
  'fetch',
  'put',
  'delete',
  'mkdir',
  'programs',
  'uninstall',
  'upgrades',
  'upgrade',
  'system_updates',
  'system_update',
  'packages'
]);

const isNotice = (n: unknown): n is GlowNotice => typeof n === 'object' && n !== null && !Array.isArray(n);

/** `list` with `notice` added, keeping the newest three; what is no notice is left out. */
export function pushNotice(list: readonly GlowNotice[], notice: unknown): GlowNotice[] {
  if (!isNotice(notice)) return [...list];
  const out = [...list, notice];
  return out.length > MAX_GLOW_NOTICES ? out.slice(out.length - MAX_GLOW_NOTICES) : out;
}

/** The notices of a `glow_notices` answer, the newest three. */
export function noticeList(answer: unknown): GlowNotice[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(isNotice).slice(-MAX_GLOW_NOTICES);
}

const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

// A name from outside, set apart from the sentence around it: its own writing direction and
// direction marks never reorder the words next to it.
const isolated = (v: string): string => (v ? `\u2068${v}\u2069` : '');

/** The card's line for `notice`. */
export function noticeLine(notice: GlowNotice, tr: Translate): string {
  const action = text(notice.action);
  const key = GLOW_ACTIONS.includes(action) ? action : 'other';
  const who = text(notice.viewer) || text(notice.id);
  return tr(`glow.${key}`, { who: isolated(who), program: isolated(text(notice.program)) });
}

/** Whether the frame stays still: the web view of a Linux desktop (X11, not Android) repaints a
 * breathing full-screen layer at a cost the host's picture pays for. */
export function stillFrame(userAgent: string): boolean {
  return /Linux|X11/.test(userAgent) && !/Android/i.test(userAgent);
}
