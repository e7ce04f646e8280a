// What the clipboard files pill shows, worked out from the session's offer and batch.
import type { ClipBatch, ClipOffer, TransferRow } from './clipFiles';
import { batchPercent, reasonKey, retryable, savedOnly } from './clipFiles';

export type PillState = 'offer' | 'running' | 'got' | 'pasted' | 'savedOnly' | 'failed';

export interface KeyText {
  key: string;
  values?: Record<string, string | number>;
}

/** Wraps an untrusted name so its text direction cannot spill over its neighbours. */
export const isolate = (name: string): string => `\u2068${name}\u2069`;

export function pillState(batch: ClipBatch | null, offerCounts: boolean): PillState | null {
  if (batch) {
    if (batch.state === 'running') return 'running';
    if (batch.state === 'done') return batch.direction === 'fromHost' ? 'got' : 'pasted';
    return batch.direction === 'toHost' && (savedOnly(batch.reason) || batch.count > 0) ? 'savedOnly' : 'failed';
  }
  return offerCounts ? 'offer' : null;
}

export function pillMain(state: PillState, batch: ClipBatch | null, offer: ClipOffer | null, host: string): KeyText | null {
  switch (state) {
    case 'offer':
      return { key: 'viewer.clipboardFiles.offer', values: { count: offer?.files.length ?? 0, host } };
    case 'running':
      return batch?.direction === 'fromHost'
        ? { key: 'viewer.clipboardFiles.getting', values: { count: batch.files } }
        : { key: 'viewer.clipboardFiles.sending', values: { count: batch?.files ?? 0, host } };
    case 'got':
      return { key: 'viewer.clipboardFiles.got' };
    case 'pasted':
      return { key: 'viewer.clipboardFiles.pasted', values: { count: batch?.count || batch?.files || 0, host } };
    case 'savedOnly':
      return { key: 'viewer.clipboardFiles.savedOnly', values: { host } };
    case 'failed': {
      const key = reasonKey(batch?.reason);
      return key ? { key } : null;
    }
  }
}

type Tr = (key: string, values?: Record<string, string | number>) => string;

/** The detail line: the offer's names and notes, or the finished batch's explanation. */
export function pillDetail(state: PillState, batch: ClipBatch | null, offer: ClipOffer | null, tr: Tr, folder: string): string {
  if (state === 'offer' && offer) {
    let names = offer.files
      .slice(0, 5)
      .map((f) => isolate(f.name))
      .join(', ');
    const more = offer.files.length - 5;
    if (more > 0) names += `, ${tr('viewer.clipboardFiles.andMore', { count: more })}`;
    const parts = [names];
    if (offer.skippedDirs) parts.push(tr('viewer.clipboardFiles.foldersSkipped'));
    if (offer.truncated) parts.push(tr('viewer.clipboardFiles.truncated', { count: offer.files.length }));
    return parts.join(' · ');
  }
  if (state === 'got') return tr('viewer.clipboardFiles.gotSaved', { folder });
  if (state === 'savedOnly') {
    const key = reasonKey(batch?.reason);
    return key && batch?.reason ? tr(key) : '';
  }
  return '';
}

export const pillPercent = (batch: ClipBatch | null, transfers: TransferRow[]): number =>
  batch ? batchPercent(batch, transfers) : 0;

/** Whether "Try again" shows for a finished batch. */
export const canRetry = (batch: ClipBatch | null, offer: ClipOffer | null): boolean =>
  !!batch && batch.state === 'failed' && retryable(batch.reason) && (batch.direction === 'toHost' || offer !== null);
