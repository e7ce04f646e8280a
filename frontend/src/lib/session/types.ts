// What the viewer session hands to the picture: the decoder setup of each `videoConfig` and the
// coded frames of the pull loop.
import type { VideoFrame } from '../ipc';
import type { HostWindow } from '../pageEvents';

export type { VideoFrame } from '../ipc';

/** Where a session's video goes; the video canvas is one. */
export interface VideoSink {
  /** Sets the decoder up for a new stream (asynchronous; a later call wins). */
  configure(codec: string, description: Uint8Array, codedWidth: number, codedHeight: number): Promise<void> | void;
  /** One coded frame. */
  push(frame: VideoFrame): void;
  /** Starts the decoder again with the current setup. */
  reset(): void;
  /** Decoder statistics since the last call; the counters restart. */
  takeStats(): VideoStats;
  /** Releases the decoder and every frame. */
  close(): void;
}

export interface VideoStats {
  queue: number;
  shown: number;
  skipped: number;
  decodeMs: number;
  elapsedMs: number;
}

/** The last `videoConfig` of a session, its description as bytes. */
export interface VideoConfig {
  codec: string;
  description: Uint8Array;
  width: number;
  height: number;
}

export interface HostCursor {
  x: number;
  y: number;
  visible: boolean;
}

export interface CursorShape {
  url: string;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
}

export interface ShownCursorShape extends CursorShape {
  displayWidth: number;
}

export type { ChatLine } from '../chat/lines';

export interface PrintResult {
  name: string;
  error: string | null;
  seq: number;
}

export interface ComeBackGrant {
  secret: string;
  until: number;
  partner: string;
}

export interface ResumeKey {
  id: string;
  password: string | null;
  remember: boolean;
}

export interface PendingReport {
  peerId: string;
  peerName: string;
  started: number;
  ended: number;
  endReason: string;
  cancelable: boolean;
}

/** The organisation record a report decision is made from; none outside an organisation. */
export interface ReportPolicy {
  org: Record<string, unknown> | null;
}

/** What the host was asked to show while program mode runs. */
export interface AppMode {
  id: string;
  want: string | null;
  icon: string | null;
  host: string;
  phase: string;
  back: string | null;
}

/** A pending program-mode request. */
export interface ProgramRequest {
  id: string;
  want: string | null;
  host?: string;
  icon?: string | null;
}

export interface Popups {
  width: number;
  height: number;
  list: unknown[];
}

/** A row of the host's window list, as the "windows" event carries it. */
export type HostWindowRow = HostWindow;


export type { EventOf, ViewerEvent, ViewerEventKind } from '../pageEvents';
