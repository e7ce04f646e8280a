// The video canvas on its own in a page, fed by the real pull loop: a session is connected with
// the command client, its `videoConfig` events configure the canvas and its frames are pushed
// into it. Bundled by the tests (no page of the build mounts the canvas alone).
import { connect, requestKeyframe } from '../../src/lib/ipc';
import { SharpScaler } from '../../src/lib/video/SharpScaler';
import { VideoCanvas } from '../../src/lib/video/VideoCanvas';

export interface Probe {
  painted: number;
  delivered: number;
  first: boolean;
  unsupported: string | null;
  connected: boolean;
  error: string | null;
  /** ms from a record's stamp (the sender's wall clock) to its paint, per painted frame */
  latencies: number[];
  skipped: number;
  canvas: HTMLCanvasElement;
  video: VideoCanvas;
}

let probe: Probe | null = null;

/** Whom the probe connects to (a stand-in backend takes any). */
export interface Target {
  id: string;
  password: string | null;
  settings: unknown;
  grant: boolean;
  program: boolean;
}

/** Places the canvas (and the sharp scaler over it) in a `width` × `height` box and connects. */
export function start(width = 640, height = 480, target?: Target): Probe {
  const box = document.createElement('div');
  box.style.cssText = `position:fixed;left:0;top:0;width:${width}px;height:${height}px;background:#000;z-index:100000`;
  const canvas = document.createElement('canvas');
  canvas.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;object-fit:contain';
  const sharp = document.createElement('canvas');
  sharp.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;visibility:hidden;pointer-events:none';
  box.append(canvas, sharp);
  document.body.append(box);
  const scaler = SharpScaler.create(sharp);
  const render = () => {
    const v = p.video;
    const real = v.pictureWidth > 0 ? { width: v.pictureWidth, height: v.pictureHeight } : null;
    const drawn = scaler?.render(canvas, width, height, devicePixelRatio, 'contain', real) ?? false;
    sharp.style.visibility = drawn ? 'visible' : 'hidden';
    canvas.style.opacity = drawn ? '0' : '1';
  };
  const p: Probe = {
    painted: 0,
    delivered: 0,
    first: false,
    unsupported: null,
    connected: false,
    error: null,
    latencies: [],
    skipped: 0,
    canvas,
    video: null as unknown as VideoCanvas
  };
  p.video = new VideoCanvas(
    canvas,
    () => void requestKeyframe().catch(() => {}),
    () => (p.first = true),
    (codec) => (p.unsupported = codec),
    (stamp) => {
      p.painted += 1;
      const wall = (performance.timeOrigin + performance.now()) % 2 ** 32;
      p.latencies.push((wall - stamp + 2 ** 32) % 2 ** 32);
      render();
    },
    false
  );
  p.video.setBox(width, height, devicePixelRatio, 'contain');
  const onEvent = (e: unknown) => {
    const ev = e as { kind?: string; codec: string; description: number[]; width: number; height: number };
    if (ev?.kind === 'videoConfig') void p.video.configure(ev.codec, Uint8Array.from(ev.description), ev.width, ev.height);
  };
  const t = target ?? { id: '111222333', password: null, settings: {}, grant: false, program: false };
  const onFrame = (frame: Parameters<VideoCanvas['push']>[0]) => {
    p.delivered += 1;
    p.video.push(frame);
  };
  connect(t.id, t.password, false, t.settings, onEvent, onFrame, undefined, t.grant, t.program).then(
    () => (p.connected = true),
    (e) => (p.error = String(e))
  );
  probe = p;
  return p;
}

/** The colour of the 2D canvas at (x, y) of the picture in its own pixels (the centre when left out). */
export function pixel(x?: number, y?: number): number[] {
  const p = probe!;
  const c = p.canvas;
  const ctx = c.getContext('2d')!;
  const kx = p.video.pictureWidth > 0 ? c.width / p.video.pictureWidth : 1;
  const ky = p.video.pictureHeight > 0 ? c.height / p.video.pictureHeight : 1;
  const at = (v: number | undefined, side: number, k: number) => Math.min(side - 1, Math.floor(v === undefined ? side / 2 : v * k));
  return [...ctx.getImageData(at(x, c.width, kx), at(y, c.height, ky), 1, 1).data.slice(0, 3)];
}

/** Figures since the last call: painted and delivered frames, skipped ones, latencies. */
export function take(): { painted: number; delivered: number; skipped: number; latencies: number[]; width: number; height: number; paintWidth: number; paintHeight: number } {
  const p = probe!;
  const stats = p.video.takeStats();
  const out = { painted: p.painted, delivered: p.delivered, skipped: stats.skipped, latencies: p.latencies, ...sizes(p) };
  p.painted = 0;
  p.delivered = 0;
  p.latencies = [];
  return out;
}

/** The picture's real size, and the size its canvas is painted at. */
function sizes(p: Probe) {
  return { width: p.video.pictureWidth, height: p.video.pictureHeight, paintWidth: p.canvas.width, paintHeight: p.canvas.height };
}

export function state() {
  const p = probe;
  return p && { painted: p.painted, delivered: p.delivered, first: p.first, unsupported: p.unsupported, connected: p.connected, error: p.error, ...sizes(p) };
}
