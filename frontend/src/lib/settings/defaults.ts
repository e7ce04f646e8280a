// The viewer defaults record as the settings edit it, its choices, and the helpers with which
// the main window records a session's picture for an AI analysis.
import type { UnderlineItem } from '$lib/components/UnderlineSelect.svelte';
import type { Translate } from '$lib/i18n';

/** The record as `get_settings` gave it; keys this page does not know are kept and sent back. */
export type ViewerDefaults = Record<string, unknown>;

export const QUALITIES = ['source', 'lowest', 'low', 'balanced', 'high', 'ultra', 'max'] as const;
export const FRAME_RATES = [15, 30, 60] as const;
export const BITRATES = [2500, 4500, 8000, 15000, 25000, 40000, 80000] as const;
export const TOOLBARS = ['left', 'top', 'bottom', 'right'] as const;
export const BLUR_STYLES = ['deep', 'edge', 'average'] as const;
export const SWATCHES = ['#000000', '#3f3f46', '#6f78c8', '#f26b5b', '#0f766e', '#ffffff'] as const;
export const ANALYSIS_KINDS = ['off', 'analiz', 'ultra'] as const;
export const SKIP_MINUTES = [0, 1, 2, 5, 10, 15, 30] as const;
export const MAX_SKIP_MINUTES = 600;

export type BackdropLevel = 'backdropStrength' | 'backdropTone';
export type AnalysisKind = (typeof ANALYSIS_KINDS)[number];

const str = (v: unknown, fallback: string) => (typeof v === 'string' && v !== '' ? v : fallback);
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** The fields as the controls read them, missing values taking their defaults. */
export function readDefaults(d: ViewerDefaults) {
  return {
    quality: str(d.quality, 'source'),
    autoFps: d.autoFps !== false,
    fps: num(d.fps, 30),
    bitrateKbps: typeof d.bitrateKbps === 'number' ? d.bitrateKbps : null,
    toolbar: str(d.toolbar, 'right'),
    blurStyle: str(d.blurStyle, 'deep'),
    backdrop: d.backdrop === 'color' ? ('color' as const) : ('blur' as const),
    backdropColor: typeof d.backdropColor === 'string' && /^#[0-9a-f]{6}$/i.test(d.backdropColor) ? d.backdropColor : '#1e293b',
    backdropStrength: num(d.backdropStrength, 100),
    backdropTone: num(d.backdropTone, 45),
    hostAudio: d.hostAudio === true,
    showCursor: d.showCursor === true,
    autoHideBar: d.autoHideBar === true,
    showStats: d.showStats === true,
    statsGraph: d.statsGraph === true,
    showBackdrop: d.showBackdrop !== false,
    responsive: d.responsive === true,
    phoneScale: d.phoneScale !== false,
    appOnly: d.appOnly === true,
    appIcon: d.appIcon !== false,
    analysis: (ANALYSIS_KINDS as readonly string[]).includes(d.analysis as string) ? (d.analysis as AnalysisKind) : 'off',
    analysisMinMinutes: num(d.analysisMinMinutes, 0)
  };
}

/** The frame-rate choice's changes: "auto" keeps 30 as the number. */
export function frameRateChange(value: string): ViewerDefaults {
  return value === 'auto' ? { autoFps: true, fps: 30 } : { autoFps: false, fps: Number(value) };
}

/** A minute choice as saved: a positive whole number up to 600, else 0. */
export function skipMinutes(value: string): number {
  const n = parseInt(value, 10);
  return Number.isFinite(n) && n > 0 ? Math.min(n, MAX_SKIP_MINUTES) : 0;
}

/** "Up to {mbps} Mbps" with at most one decimal in the web view's number format. */
export function bitrateLabel(tr: Translate, kbps: number): string {
  const mbps = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(kbps / 1000);
  return tr('settings.bitrateMax', { mbps });
}

const item = (value: string, label: string, short = label): UnderlineItem => ({ value, label, short });

export function qualityItems(tr: Translate): UnderlineItem[] {
  return QUALITIES.map((q) => item(q, tr(`quality.${q}`), tr(`quality.${q}Short`)));
}

export function frameRateItems(tr: Translate): UnderlineItem[] {
  return [item('auto', tr('settings.autoFps')), ...FRAME_RATES.map((n) => item(String(n), `${n} FPS`))];
}

export function bitrateItems(tr: Translate): UnderlineItem[] {
  return [item('auto', tr('settings.bitrateAuto')), ...BITRATES.map((k) => item(String(k), bitrateLabel(tr, k)))];
}

export function blurStyleItems(tr: Translate): UnderlineItem[] {
  const keys = { deep: 'settings.blurDeep', edge: 'settings.blurEdge', average: 'settings.blurAverage' };
  return BLUR_STYLES.map((s) => item(s, tr(keys[s])));
}

// ---- the AI capture ----

export interface HoursAnswer {
  team?: { kind?: unknown; forced?: unknown } | null;
}

/** The kind of analysis a session runs, or none: the team's kind when it has one, else the default. */
export function effectiveAnalysisKind(defaultKind: unknown, hours: HoursAnswer | null | undefined): 'analiz' | 'ultra' | null {
  if (!hours) return null;
  const kind = hours.team ? hours.team.kind : (defaultKind ?? 'off');
  return kind === 'analiz' || kind === 'ultra' ? kind : null;
}

const RECORDER_TYPES = ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm', 'video/mp4;codecs=avc1', 'video/mp4'];

export function pickRecorderType(isSupported: (type: string) => boolean): string | null {
  return RECORDER_TYPES.find((t) => isSupported(t)) ?? null;
}

/** At most 1280 wide, the aspect ratio kept, even sides. */
export function captureSize(width: number | null | undefined, height: number | null | undefined): { width: number; height: number } {
  if (!width || !height) return { width: 1280, height: 720 };
  const s = Math.min(1, 1280 / width);
  const even = (side: number) => Math.max(2, Math.round((side * s) / 2) * 2);
  return { width: even(width), height: even(height) };
}

export const SECRET_BLANK_MS = 4000;

/** A password field has the focus, or had it less than 4 s ago: the capture shows black. */
export function blankForSecret(secretFocused: boolean, msSinceSecret: number | null | undefined): boolean {
  return secretFocused || (typeof msSinceSecret === 'number' && msSinceSecret < SECRET_BLANK_MS);
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Where a source of sw × sh sits in a cw × ch canvas, fitted and centred (not rounded). */
export function letterbox(sw: number | null | undefined, sh: number | null | undefined, cw: number, ch: number): Rect {
  if (!sw || !sh) return { x: 0, y: 0, width: cw, height: ch };
  const s = Math.min(cw / sw, ch / sh);
  return { x: (cw - sw * s) / 2, y: (ch - sh * s) / 2, width: sw * s, height: sh * s };
}
