// The windows the home screen opens: an open one is brought forward, else one is made.
import { createWebviewWindow, windowByLabel, type WebviewWindowOptions } from '$lib/bridge';

const EFFECTS = { effects: ['sidebar', 'mica'], state: 'followsWindowActiveState' } as const;

async function openOrFocus(label: string, options: WebviewWindowOptions): Promise<void> {
  const existing = await windowByLabel(label);
  if (existing) {
    await existing.unminimize().catch(() => {});
    await existing.setFocus().catch(() => {});
    return;
  }
  await createWebviewWindow(label, options);
}

const ROOMY = { center: true, resizable: true, transparent: true } as const;

export const openHistoryWindow = (title: string) =>
  openOrFocus('history', { url: '/history', title, width: 1000, height: 680, minWidth: 440, minHeight: 400, ...ROOMY, windowEffects: { ...EFFECTS, effects: [...EFFECTS.effects] } });

export const openTeamBookWindow = (title: string) =>
  openOrFocus('teambook', { url: '/teambook', title, width: 960, height: 680, minWidth: 640, minHeight: 420, ...ROOMY, windowEffects: { ...EFFECTS, effects: [...EFFECTS.effects] } });

export const openRecordingsWindow = (title: string) =>
  openOrFocus('recordings', { url: '/recordings', title, width: 1000, height: 680, minWidth: 560, minHeight: 400, ...ROOMY });

export const openReportWindow = (target: unknown, title: string) =>
  openOrFocus('report', {
    url: `/report?r=${encodeURIComponent(JSON.stringify(target))}`,
    title,
    width: 900,
    height: 600,
    minWidth: 760,
    minHeight: 520,
    ...ROOMY,
    windowEffects: { ...EFFECTS, effects: [...EFFECTS.effects] }
  });
