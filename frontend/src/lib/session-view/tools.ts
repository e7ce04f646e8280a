// Which tools a session's toolbar holds, in order, and how the vertical toolbar groups them.

export type ToolId =
  | 'fullscreen'
  | 'fit'
  | 'fitReset'
  | 'apps'
  | 'board'
  | 'files'
  | 'actions'
  | 'screenshot'
  | 'print'
  | 'mic'
  | 'pointer'
  | 'phoneFrame'
  | 'record'
  | 'display'
  | 'quality'
  | 'backdrop'
  | 'volume'
  | 'stats';

/** Tools that are controls rather than buttons. */
export const CONTROLS: ReadonlySet<ToolId> = new Set(['display', 'quality', 'backdrop', 'volume', 'stats']);

/** Tools that show as switch rows in the vertical toolbar. */
export const SWITCHES: ReadonlySet<ToolId> = new Set(['print', 'mic', 'pointer', 'phoneFrame', 'record']);

/** Tools that rest while the session reconnects. */
export const RESTING_WHILE_RECONNECTING: ReadonlySet<ToolId> = new Set(['record', 'screenshot', 'files', 'quality', 'actions', 'display']);

export interface ToolFacts {
  deviceScreen: boolean;
  fit: number;
  download: boolean;
  upload: boolean;
  control: boolean;
  hostOs: string;
  manageable: readonly string[];
  touch: boolean;
  displays: number;
  showBackdrop: boolean;
  showStats: boolean;
}

export const isPhoneOs = (os: string): boolean => os === 'android' || os === 'ios';

const PHONE_LESS: ReadonlySet<ToolId> = new Set(['files', 'actions', 'print', 'display', 'pointer']);

/** The session's tools in toolbar order. */
export function toolList(f: ToolFacts): ToolId[] {
  const list: ToolId[] = ['fullscreen'];
  if (f.deviceScreen) list.push('apps');
  else {
    list.push('fit');
    if (f.fit > 0) list.push('fitReset');
  }
  list.push('board');
  if (f.download || f.upload) list.push('files');
  if ((f.hostOs === 'windows' && f.control) || f.manageable.length > 0) list.push('actions');
  list.push('screenshot');
  if (f.manageable.includes('print') && !f.touch) list.push('print');
  list.push('mic', 'pointer');
  const phone = isPhoneOs(f.hostOs);
  if (phone) list.push('phoneFrame');
  list.push('record');
  if (f.displays >= 2) list.push('display');
  list.push('quality');
  if (f.showBackdrop) list.push('backdrop');
  list.push('volume');
  if (f.showStats) list.push('stats');
  return phone ? list.filter((id) => !PHONE_LESS.has(id)) : list;
}

const GROUPS: readonly (readonly ToolId[])[] = [
  ['fullscreen', 'fit', 'fitReset', 'apps', 'display'],
  ['board', 'files', 'actions'],
  ['record', 'screenshot'],
  ['mic', 'volume'],
  ['pointer', 'phoneFrame', 'print', 'quality', 'backdrop'],
  ['stats']
];

/** The vertical toolbar's groups: each in its own order, the ungrouped last, empty ones dropped. */
export function toolGroups(tools: readonly ToolId[]): ToolId[][] {
  const have = new Set(tools);
  const grouped = new Set(GROUPS.flat());
  const groups = GROUPS.map((g) => g.filter((id) => have.has(id)));
  groups.push(tools.filter((id) => !grouped.has(id)));
  return groups.filter((g) => g.length > 0);
}
