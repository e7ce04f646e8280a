// The session's layout and popups: the session view's preferences (backdrop, toolbar, statistics,
// the program alone), the phone frame, the larger-screen steps of the touch layout, the host's
// popups shown beside the picture and the host's text focus.
import * as ipc from '../ipc';
import { fitSteps, nextFit } from '../session-tools/model';
import { readKey, writeKey } from '../storage';
import type { AppMode, Popups, ViewerEvent } from './types';

const TOOLBARS = ['right', 'left', 'top', 'bottom'] as const;
const BLUR_STYLES = ['deep', 'edge', 'average'] as const;
const BACKDROPS = ['color', 'blur'] as const;
type Toolbar = (typeof TOOLBARS)[number];
type BlurStyle = (typeof BLUR_STYLES)[number];
export type Backdrop = (typeof BACKDROPS)[number];

const quiet = (p: Promise<unknown>): void => void p.catch(() => {});
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const level = (v: unknown, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : fallback;
const oneOf = <T extends string>(list: readonly T[], v: unknown, fallback: T): T =>
  (list as readonly unknown[]).includes(v) ? (v as T) : fallback;

/** What the layout reads of the rest of the session. */
export interface LayoutSession {
  readonly touch: boolean;
  readonly screen: { readonly appMode: AppMode | null };
}

export class LayoutStore {
  // ---- preferences ----
  showBackdrop = $state(true);
  backdropStrength = $state(100);
  backdropTone = $state(45);
  backdrop = $state<Backdrop>('blur');
  backdropColor = $state('#1e293b');
  blurStyle = $state<BlurStyle>('deep');
  autoHideBar = $state(false);
  showStats = $state(true);
  statsGraph = $state(true);
  toolbar = $state<Toolbar>('right');
  appOnly = $state(false);
  appIcon = $state(true);
  phoneFrame = $state(true);
  fit = $state(0);

  // ---- popups and text focus ----
  popups = $state<Popups>({ width: 0, height: 0, list: [] });
  popupImages = $state<Record<string, string>>({});
  onPopupImage: ((id: string, url: string) => void) | null = null;
  textFocus = $state(false);
  textField = $state('none');

  constructor(private readonly s: LayoutSession) {
    this.phoneFrame = readKey('tessaline.phoneFrame') !== '0';
  }

  /** A new dial: no popups or text focus; the preferences of the defaults, if read. */
  reset(defaults: Record<string, unknown> | null): void {
    this.fit = 0;
    this.popups = { width: 0, height: 0, list: [] };
    this.popupImages = {};
    this.textFocus = false;
    this.textField = 'none';
    if (defaults) {
      this.applyLayout(defaults);
    } else if (this.s.screen.appMode) {
      this.appOnly = true;
      this.appIcon = true;
    }
  }

  take(event: ViewerEvent): void {
    switch (event.kind) {
      case 'textFocus':
        this.textField = event.field;
        this.textFocus = this.textField !== 'none';
        break;
      case 'popups': {
        const list = event.list;
        this.popups = { width: event.width, height: event.height, list };
        const listed = new Set(list.map((p) => String(p.id)));
        this.popupImages = Object.fromEntries(Object.entries(this.popupImages).filter(([id]) => listed.has(id)));
        break;
      }
      case 'popupImage': {
        const id = String(event.id);
        const url = event.url;
        this.popupImages = { ...this.popupImages, [id]: url };
        this.onPopupImage?.(id, url);
        break;
      }
      default:
        break;
    }
  }

  /** Takes the layout preferences from the viewer defaults. */
  applyLayout(defaults: Record<string, unknown> | null | undefined): void {
    const d = defaults ?? {};
    this.showBackdrop = bool(d.showBackdrop, true);
    this.backdropStrength = level(d.backdropStrength, 100);
    this.backdropTone = level(d.backdropTone, 45);
    this.backdrop = oneOf(BACKDROPS, d.backdrop, 'blur');
    if (typeof d.backdropColor === 'string' && /^#[0-9a-f]{6}$/i.test(d.backdropColor)) this.backdropColor = d.backdropColor;
    this.blurStyle = oneOf(BLUR_STYLES, d.blurStyle, 'deep');
    this.autoHideBar = bool(d.autoHideBar, false);
    this.showStats = bool(d.showStats, true);
    this.statsGraph = bool(d.statsGraph, true);
    this.toolbar = oneOf(TOOLBARS, d.toolbar, 'right');
    const program = this.s.screen.appMode !== null;
    this.appOnly = program || bool(d.appOnly, false);
    this.appIcon = program || bool(d.appIcon, true);
  }

  async toggleAutoHideBar(): Promise<void> {
    this.autoHideBar = !this.autoHideBar;
    await this.saveLayout({ autoHideBar: this.autoHideBar });
  }

  async setBackdrop(kind: Backdrop, color?: string): Promise<void> {
    this.backdrop = kind;
    if (color !== undefined) this.backdropColor = color;
    await this.saveLayout({ backdrop: this.backdrop, backdropColor: this.backdropColor });
  }

  async setBackdropLevel(field: 'backdropStrength' | 'backdropTone', value: number, save: boolean): Promise<void> {
    this[field] = level(value, this[field]);
    if (save) await this.saveLayout({ [field]: this[field] });
  }

  /** Writes the viewer defaults back with `changes`; failures are ignored. */
  private async saveLayout(changes: Record<string, unknown>): Promise<void> {
    try {
      const settings = (await ipc.getSettings()) as { viewer?: Record<string, unknown> } | null;
      await ipc.setViewerDefaults({ ...(settings?.viewer ?? {}), ...changes });
    } catch {
      // the page keeps its copy
    }
  }

  togglePhoneFrame(): void {
    this.phoneFrame = !this.phoneFrame;
    writeKey('tessaline.phoneFrame', this.phoneFrame ? '1' : '0');
  }

  // ---- larger screen (touch layout) ----

  private get fitSteps(): number[] {
    const s = typeof screen === 'undefined' ? undefined : screen;
    return fitSteps(this.s.touch, s ? Math.min(s.width, s.height) : 0);
  }

  /** The larger-screen button: its icon name and text key. */
  get fitButton(): { icon: string; text: string } {
    if (nextFit(this.fitSteps, this.fit) === 0) return { icon: 'mdi:format-font-size-decrease', text: 'mobile.normalScreen' };
    return { icon: 'mdi:format-font-size-increase', text: this.fit !== 0 ? 'mobile.biggerScreen' : 'mobile.bigScreen' };
  }

  stepFit(): void {
    this.fit = nextFit(this.fitSteps, this.fit);
    quiet(ipc.fitScreen(this.fit));
  }

  resetFit(): void {
    if (this.fit === 0) return;
    this.fit = 0;
    quiet(ipc.fitScreen(0));
  }
}
