// The main window as program mode moves and sizes it, through the shell's window operations.
// The shell speaks in its own (logical) pixels; the fitting works in physical ones.
import { currentLabel, invoke } from '../bridge';
import { fitWindow, pickerWindow, type Area, type FitInput } from './fitting';

const op = <T = unknown>(name: string, value?: unknown): Promise<T> =>
  invoke<T>(`plugin:window|${name}`, value === undefined ? { label: currentLabel() } : { label: currentLabel(), value });

interface MonitorAnswer {
  position?: { x: number; y: number };
  size?: { width: number; height: number };
  workArea?: { x: number; y: number; width: number; height: number };
}

export const windowOp = op;

/** The window's place before the first fitting, in the shell's pixels. */
export interface Placement {
  x: number;
  y: number;
  width: number;
  height: number;
}

export class WindowFitter {
  saved: Placement | null = null;

  private async blocked(): Promise<boolean> {
    const [full, max] = await Promise.all([op<boolean>('is_fullscreen'), op<boolean>('is_maximized')]);
    return full === true || max === true;
  }

  private async remember(): Promise<void> {
    if (this.saved) return;
    const [p, s] = await Promise.all([op<{ x: number; y: number }>('outer_position'), op<{ width: number; height: number }>('outer_size')]);
    this.saved = { x: p.x, y: p.y, width: s.width, height: s.height };
  }

  private async screen(): Promise<{ scale: number; work: Area; outer: { width: number; height: number }; frame: { width: number; height: number } }> {
    const [scaleAnswer, monitor, outer, inner] = await Promise.all([
      op<number>('scale_factor'),
      op<MonitorAnswer | null>('current_monitor'),
      op<{ width: number; height: number }>('outer_size'),
      op<{ width: number; height: number }>('inner_size')
    ]);
    const scale = typeof scaleAnswer === 'number' && scaleAnswer > 0 ? scaleAnswer : 1;
    const w = monitor?.workArea ?? {
      x: monitor?.position?.x ?? 0,
      y: monitor?.position?.y ?? 0,
      width: monitor?.size?.width ?? 0,
      height: monitor?.size?.height ?? 0
    };
    return {
      scale,
      work: { x: w.x * scale, y: w.y * scale, width: w.width * scale, height: w.height * scale },
      outer: { width: outer.width * scale, height: outer.height * scale },
      // what the window manager adds around the window's own size
      frame: { width: Math.max(0, outer.width - inner.width), height: Math.max(0, outer.height - inner.height) }
    };
  }

  /** Moves and sizes the window; the inner size it was given, in logical pixels. */
  private async place(r: Area, scale: number, frame: { width: number; height: number }): Promise<{ width: number; height: number }> {
    await this.remember();
    const size = { width: Math.round(r.width / scale - frame.width), height: Math.round(r.height / scale - frame.height) };
    await op('set_size', size);
    await op('set_position', { x: Math.round(r.x / scale), y: Math.round(r.y / scale) });
    return size;
  }

  /** Sizes the window to the picture: the size given, or null when it stays (full screen, maximised, no room). */
  async fit(input: Omit<FitInput, 'work' | 'scale' | 'outer'>): Promise<{ width: number; height: number } | null> {
    try {
      if (await this.blocked()) return null;
      const s = await this.screen();
      const r = fitWindow({ ...input, work: s.work, scale: s.scale, outer: s.outer });
      if (!r) return null;
      return await this.place(r, s.scale, s.frame);
    } catch {
      return null;
    }
  }

  /** The picker's size, centred. */
  async picker(): Promise<void> {
    try {
      if (await this.blocked()) return;
      const s = await this.screen();
      await this.place(pickerWindow(s.work, s.scale), s.scale, s.frame);
    } catch {
      // the window stays as it is
    }
  }

  /** Back to the place and size before the first fitting: out of full screen, position, then size. */
  async restore(): Promise<void> {
    const saved = this.saved;
    this.saved = null;
    if (!saved) return;
    try {
      await op('set_fullscreen', false);
      await op('set_position', { x: saved.x, y: saved.y });
      const [outer, inner] = await Promise.all([op<{ width: number; height: number }>('outer_size'), op<{ width: number; height: number }>('inner_size')]);
      await op('set_size', { width: saved.width - Math.max(0, outer.width - inner.width), height: saved.height - Math.max(0, outer.height - inner.height) });
    } catch {
      // the window stays where it is
    }
  }
}
