// The session view's small computations: texts of rates and durations, the latency colour, the
// host label, the window title, the saved file's folder, and the geometry of the host pointer,
// the local pointer shape and a phone host's picture box.
import { formatId } from '../ids';
import type { Rect } from '../video/placement';
import type { HostCursor, ShownCursorShape } from '../session/types';

/** A text key with its values. */
export interface KeyedText {
  key: string;
  values: Record<string, string | number>;
}

/** A rate in kbps as shown: "-" without one, kbps below 1000, else Mbps to one decimal. */
export function rateText(kbps: number | null | undefined): KeyedText {
  if (kbps === null || kbps === undefined || !Number.isFinite(kbps)) return { key: 'viewer.mbps', values: { value: '-' } };
  if (kbps < 1000) return { key: 'viewer.kbps', values: { value: String(Math.round(kbps)) } };
  return { key: 'viewer.mbps', values: { value: (kbps / 1000).toFixed(1) } };
}

/** A duration in whole seconds as H:MM:SS, or M:SS under an hour. */
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export type Tone = 'green' | 'amber' | 'red' | 'grey';

/** The colour of a round-trip time: green below 60 ms, amber below 150, red above; grey without one. */
export function latencyTone(rttMs: number | null | undefined): Tone {
  if (rttMs === null || rttMs === undefined || !Number.isFinite(rttMs)) return 'grey';
  return rttMs < 60 ? 'green' : rttMs < 150 ? 'amber' : 'red';
}

/** The name of the folder that holds `path` (either kind of separator). */
export function folderOf(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts.length >= 2 ? parts[parts.length - 2] : '';
}

/** The alias of the recent entry whose id reads as `partnerId`, else the host's name, else the formatted ID. */
export function hostLabel(recent: unknown, partnerId: string, hostName: string): string {
  const rows = Array.isArray(recent) ? (recent as { id?: unknown; alias?: unknown }[]) : [];
  const row = rows.find((r) => r && String(r.id) === partnerId);
  const alias = typeof row?.alias === 'string' ? row.alias.trim() : '';
  return alias || hostName || formatId(partnerId);
}

/** The main window's title: the shown app and the host label while responsive mode shows one. */
export function windowTitle(shownApp: { app: string; title: string } | null, deviceScreen: boolean, label: string): string {
  if (!deviceScreen || !shownApp || !shownApp.app) return 'Tessaline';
  return `${shownApp.app} (${label})`;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where the host pointer is drawn over the placed picture `rect`: its image box with a shape,
 * else the tip of the plain arrow (a box of size 0).
 */
export function hostPointerBox(rect: Rect, cursor: HostCursor, shape: ShownCursorShape | null): Box {
  const x = rect.x + cursor.x * rect.width;
  const y = rect.y + cursor.y * rect.height;
  if (!shape || !(shape.displayWidth > 0)) return { left: x, top: y, width: 0, height: 0 };
  const scale = rect.width / shape.displayWidth;
  return { left: x - shape.hotX * scale, top: y - shape.hotY * scale, width: shape.width * scale, height: shape.height * scale };
}

export interface PointerSize {
  width: number;
  height: number;
  hotX: number;
  hotY: number;
}

/** The local pointer's size over a picture `placedWidth` wide; null above 128 px (the default pointer then). */
export function localPointerSize(shape: ShownCursorShape, placedWidth: number | null): PointerSize | null {
  const t = placedWidth && shape.displayWidth > 0 ? placedWidth / shape.displayWidth : 1;
  const width = Math.max(1, Math.round(shape.width * t));
  const height = Math.max(1, Math.round(shape.height * t));
  if (width > 128 || height > 128) return null;
  return {
    width,
    height,
    hotX: Math.max(0, Math.min(Math.round(shape.hotX * t), width - 1)),
    hotY: Math.max(0, Math.min(Math.round(shape.hotY * t), height - 1))
  };
}

export const PHONE_MARGIN = 24;
export const ANDROID_RAIL = 80;

/** A phone host's picture box in an area of `width` × `height`. */
export function phoneBox(width: number, height: number, os: string): { width: number; height: number } {
  const rail = os === 'android' ? ANDROID_RAIL : 0;
  return { width: Math.max(0, width - 2 * PHONE_MARGIN - rail), height: Math.max(0, height - 2 * PHONE_MARGIN) };
}

/** Fits a picture of `w` × `h` into `box`, keeping its shape. */
export function fitInto(w: number, h: number, box: { width: number; height: number }): { width: number; height: number } {
  if (!(w > 0 && h > 0 && box.width > 0 && box.height > 0)) return { width: 0, height: 0 };
  const s = Math.min(box.width / w, box.height / h);
  return { width: Math.round(w * s), height: Math.round(h * s) };
}

/** Points of the incoming-rate graph in its 100 × 32 box, and the bitrate line's y. */
export function graphPath(samples: number[], bitrate: number | null): { d: string; line: number } {
  const top = 1.15 * Math.max(bitrate ?? 0, ...samples, 1);
  const n = samples.length;
  const y = (v: number) => 32 - (v / top) * 32;
  const pts = samples.map((v, i) => [100 + (100 / 59) * (i - n + 2), y(v)] as const);
  let d = '';
  pts.forEach(([px, py], i) => {
    if (i === 0) d = `M${px.toFixed(2)},${py.toFixed(2)}`;
    else {
      const [qx, qy] = pts[i - 1];
      const mx = ((qx + px) / 2).toFixed(2);
      d += ` C${mx},${qy.toFixed(2)} ${mx},${py.toFixed(2)} ${px.toFixed(2)},${py.toFixed(2)}`;
    }
  });
  return { d, line: y(bitrate ?? 0) };
}
