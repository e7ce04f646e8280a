// Which of the session's stores takes each kind of the session's events. The table does not
// compile without a row for every kind of the shared list of events.
import type { ViewerEventKind } from './types';

export type Store = 'connection' | 'media' | 'files' | 'tools' | 'chat' | 'layout' | 'screen';

/** The store that takes each kind of event ("connection" is the session itself): every kind has a row. */
export const OWNER: Readonly<Record<ViewerEventKind, Store>> = {
  awaitingApproval: 'connection',
  permissions: 'connection',
  hello: 'connection',
  hostVersion: 'connection',
  capture: 'connection',
  reconnectGrant: 'connection',
  closed: 'connection',
  videoConfig: 'media',
  stats: 'media',
  throughput: 'media',
  micFailed: 'media',
  cursor: 'media',
  cursorShape: 'media',
  hostAudioUnavailable: 'media',
  screenUnavailable: 'media',
  displays: 'media',
  dirListing: 'files',
  transfer: 'files',
  clipboardOffer: 'files',
  clipboardFilesResult: 'files',
  manageable: 'tools',
  manageList: 'tools',
  manageDone: 'tools',
  privacyOff: 'tools',
  privacyLost: 'tools',
  printAsk: 'tools',
  printing: 'tools',
  printed: 'tools',
  wakeAddresses: 'tools',
  chat: 'chat',
  textFocus: 'layout',
  popups: 'layout',
  popupImage: 'layout',
  windows: 'screen',
  windowPreview: 'screen',
  apps: 'screen',
  shownApp: 'screen',
  shownClosed: 'screen',
  shownSize: 'screen',
  deviceScreen: 'screen',
  deviceScreenRefused: 'screen'
};
