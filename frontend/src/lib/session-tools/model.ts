// What the stream, display, window and action tools show, worked out from plain values so the
// views stay thin.
import { QUALITY_PRESETS } from '../session/quality';
import type { DisplayEntry } from '../pageEvents';
import type { HostWindowRow } from '../session/types';

export interface ManageRow {
  key: string;
  name: string;
  detail: string;
}

export interface WakeState {
  waiting: number[];
  sent: boolean;
  reason: string | null;
}

/** A display of the host, as its events list them. */
export type { DisplayEntry };

/** An entry of a drop-down list. */
export interface PickItem {
  value: string;
  label: string;
  short: string;
  disabled?: boolean;
  hint?: string;
}

type Translate = (key: string, values?: Record<string, number>) => string;

export const QUALITY_ORDER = ['source', 'lowest', 'low', 'balanced', 'high', 'ultra', 'max'] as const;

export interface QualityFacts {
  quality: string;
  hostHeight: number;
  ownHeight: number;
  smartHeight: number;
}

/** The quality picker's entries and the value it shows as chosen. */
export function qualityChoices(f: QualityFacts, t: Translate): { items: PickItem[]; value: string } {
  const items = QUALITY_ORDER.map((name): PickItem => {
    const label = t(`quality.${name}`);
    const short = t(`quality.${name}Short`);
    if (name === 'source') return { value: name, label, short, hint: t('quality.sourceNow', { height: f.smartHeight }) };
    const height = QUALITY_PRESETS[name].max_height;
    const aboveHost = f.hostHeight > 0 && height > f.hostHeight;
    const aboveOwn = height > f.ownHeight;
    let hint = label;
    if (aboveHost && (!aboveOwn || f.hostHeight <= f.ownHeight)) hint = t('viewer.qualityAboveScreen', { height: f.hostHeight });
    else if (aboveOwn) hint = t('viewer.qualityAboveOwnScreen', { height: f.ownHeight });
    return { value: name, label, short, disabled: aboveHost || aboveOwn, hint };
  });
  let value = f.quality;
  if (items.find((i) => i.value === value)?.disabled) {
    const enabled = items.filter((i) => i.value !== 'source' && !i.disabled);
    value = enabled.length > 0 ? enabled[enabled.length - 1].value : 'source';
  }
  return { items, value };
}

/** The host's displays in picker order, each with its value "x,y" and its name. */
export function displayChoices(displays: readonly DisplayEntry[], t: Translate): { items: PickItem[]; value: string } {
  const sorted = [...displays].sort((a, b) => a.x - b.x || a.y - b.y);
  const items = sorted.map((d, i): PickItem => {
    const label = d.primary ? t('viewer.displayMain', { n: i + 1 }) : t('viewer.displayNumber', { n: i + 1 });
    return { value: `${d.x},${d.y}`, label, short: label };
  });
  const current = sorted.find((d) => d.current);
  return { items, value: current ? `${current.x},${current.y}` : '' };
}

/** The heights the larger-screen button steps through. */
export function fitSteps(touch: boolean, smallerSide: number): number[] {
  if (touch) return smallerSide >= 600 ? [900, 720] : [720, 540];
  return [1080, 900, 720];
}

/** The step after `fit`: the first from 0 or an unknown value, 0 after the last. */
export function nextFit(steps: readonly number[], fit: number): number {
  const at = steps.indexOf(fit);
  if (at < 0) return steps[0] ?? 0;
  return at + 1 < steps.length ? steps[at + 1] : 0;
}

export interface AppGroup {
  app: string;
  icon: string | null;
  windows: (HostWindowRow & { caption: string })[];
}

/** Windows grouped by app in order of first appearance. */
export function groupWindows(rows: readonly HostWindowRow[], windowWord: string): AppGroup[] {
  const groups = new Map<string, AppGroup>();
  for (const row of rows) {
    let group = groups.get(row.app);
    if (!group) {
      group = { app: row.app, icon: null, windows: [] };
      groups.set(row.app, group);
    }
    group.icon ??= row.icon ?? null;
    const caption = row.title && row.title !== row.app ? row.title : windowWord;
    group.windows.push({ ...row, caption });
  }
  return [...groups.values()];
}

/** The rows whose `text` holds the trimmed search, ignoring case. */
export function matching<T>(rows: readonly T[], search: string, text: (row: T) => string): T[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...rows];
  return rows.filter((r) => text(r).toLowerCase().includes(needle));
}

export const ACTION_TABS = [
  { tab: 'computer', act: null, danger: false },
  { tab: 'processes', act: 'kill', danger: true },
  { tab: 'programs', act: 'uninstall', danger: true },
  { tab: 'upgrades', act: 'upgrade', danger: false },
  { tab: 'drivers', act: 'removeDriver', danger: true },
  { tab: 'install', act: 'runInstaller', danger: false }
] as const;

export type ActionTab = (typeof ACTION_TABS)[number]['tab'];

/** The tabs shown for what the host offers. */
export function actionTabs(manageable: readonly string[]): ActionTab[] {
  return ACTION_TABS.filter((t) => t.tab === 'computer' || manageable.includes(t.tab)).map((t) => t.tab);
}

const FAILURES = new Set([
  'not_allowed',
  'protected',
  'needs_ui',
  'timeout',
  'bad_args',
  'not_permitted',
  'busy',
  'cancelled',
  'privacy_not_permitted',
  'privacy_no_screen',
  'no_answer'
]);

/** The text key of a failure reason; unknown reasons read as a plain failure. */
export const failureKey = (reason: string | null | undefined): string =>
  `actions.errors.${reason && FAILURES.has(reason) ? reason : 'failed'}`;

/** The installer arguments field: its placeholder, or null when the installer takes none. */
export function installerArgs(name: string): string | null {
  const lower = name.toLowerCase();
  if (lower.endsWith('.inf')) return null;
  return lower.endsWith('.msi') ? 'ALLUSERS=1' : '/S';
}
