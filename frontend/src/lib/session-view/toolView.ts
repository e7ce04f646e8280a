import type { ToolId } from './tools';

/** One tool as the bars draw it; controls carry only their id. */
export interface ToolView {
  id: ToolId;
  icon?: string;
  label?: string;
  short?: string;
  switchName?: string;
  on?: boolean;
  disabled?: boolean;
  run?: () => void;
  control?: boolean;
  /** Drawn as a running recording. */
  recording?: boolean;
}

export interface Badge {
  id: string;
  icon: string;
  label: string;
  hint?: string;
}
