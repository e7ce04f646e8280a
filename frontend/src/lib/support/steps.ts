// The support screen's model: the invitation's view as the backend sends it, read defensively,
// the accent colour and logo of its brand, and the three steps shown while the invitation runs.
import type { TextValues } from '$lib/i18n';
import type { HostStatus } from '$lib/home/hostStatus';

export interface Brand {
  name: string;
  message: string;
  color: string;
  logo: string | null;
  agreement: string;
}

export interface SupportView {
  brand: Brand | null;
  technician: string;
  delivered: boolean;
  agreed: boolean;
}

export type StepState = 'done' | 'active' | 'error' | 'todo';

export interface Step {
  key: 'opened' | 'sent' | 'sending' | 'down' | 'connected' | 'waiting';
  text: string;
  state: StepState;
}

export type Texts = (key: string, values?: TextValues, fallback?: string) => string;

export const DEFAULT_ACCENT = '#0d9488';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function brandOf(value: unknown): Brand | null {
  if (value === null || typeof value !== 'object') return null;
  const b = value as Record<string, unknown>;
  return {
    name: str(b.name),
    message: str(b.message),
    color: str(b.color),
    logo: typeof b.logo === 'string' && b.logo !== '' ? b.logo : null,
    agreement: str(b.agreement)
  };
}

/** The view in a "support-brand" payload or `support_info` answer; null when there is none. */
export function supportViewOf(value: unknown): SupportView | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  return {
    brand: brandOf(v.brand),
    technician: str(v.technician),
    delivered: v.delivered === true,
    agreed: v.agreed === true
  };
}

/** The brand's colour when it is "#" and six hexadecimal digits, else the default accent. */
export function accentOf(brand: Brand | null): string {
  const color = brand?.color ?? '';
  return /^#[0-9a-fA-F]{6}$/.test(color) ? color : DEFAULT_ACCENT;
}

/** The brand's logo when it is an embedded PNG, JPEG or WebP picture, else null. */
export function logoOf(brand: Brand | null): string | null {
  const logo = brand?.logo ?? null;
  return logo !== null && /^data:image\/(png|jpeg|webp);base64,/.test(logo) ? logo : null;
}

/** Whether the terms still wait for an answer: not agreed, and the brand has some. */
export function needsTerms(view: SupportView): boolean {
  return !view.agreed && (view.brand?.agreement ?? '') !== '';
}

/** Whether the way back to the program is offered: terms agreed and nobody connected. */
export function canGoBack(view: SupportView, status: HostStatus): boolean {
  return view.agreed && status.kind !== 'inSession';
}

/** "Offline: …" with the text of the status's error code, "errors.unknown" for none or an unknown one. */
export function offlineText(status: HostStatus, tr: Texts): string {
  const code = status.kind === 'offline' ? status.error : null;
  const unknown = tr('errors.unknown');
  const error = typeof code === 'string' && code !== '' ? tr(`errors.${code}`, undefined, unknown) : unknown;
  return tr('host.status.offline', { error });
}

/** The three steps for the invitation's view and the host's status. */
export function supportSteps(view: SupportView, status: HostStatus, tr: Texts): Step[] {
  const offline = status.kind === 'offline';
  const technician = view.technician;
  const steps: Step[] = [{ key: 'opened', text: tr('support.steps.opened'), state: 'done' }];
  // An offline host reads as an error even after delivery: the technician cannot reach it.
  if (offline) steps.push({ key: 'down', text: offlineText(status, tr), state: 'error' });
  else if (view.delivered) steps.push({ key: 'sent', text: tr('support.steps.sent', { technician }), state: 'done' });
  else steps.push({ key: 'sending', text: tr('support.steps.sending', { technician }), state: 'active' });
  if (status.kind === 'inSession') {
    steps.push({ key: 'connected', text: tr('support.steps.connected', { viewer: status.viewer ?? '' }), state: 'done' });
  } else if (view.delivered && offline) {
    steps.push({ key: 'down', text: offlineText(status, tr), state: 'error' });
  } else {
    steps.push({ key: 'waiting', text: tr('support.steps.waiting'), state: view.delivered ? 'active' : 'todo' });
  }
  return steps;
}
