// The pages' command client: one wrapper per backend command (argument keys as the backend
// reads them), one subscription per backend event, and the page-side protocol of a viewer
// session (connecting with its event channel, the video pull loop, frame records) and of the
// host status. The commands, with how long a page waits for each, are the rows of
// commands.json, which the backend's tests read too. Pages never call a program command
// through the bridge directly.
import { bridge, channel, invoke, listen, type CallOptions, type Unlisten } from './bridge';
import commandRows from './commands.json';
import type { InvokeArgs } from './shell/types';
import type { Permissions } from './pageEvents';

/** One backend command. */
export interface CommandRow {
  name: string;
  /** Answered by the backend's main thread, or by a task of its own. */
  mode: 'sync' | 'async';
  /** How long a page waits for the answer; without it, as long as the answer takes. */
  timeoutMs?: number;
  /** Whether the program serves it yet; pages call only served commands (the backend's tests check). */
  served: boolean;
}

/** The backend's commands, by name. */
export const COMMANDS: ReadonlyMap<string, Readonly<CommandRow>> = new Map(
  (commandRows as CommandRow[]).map((row) => [row.name, Object.freeze(row)])
);

/** The time-out of `cmd` in ms, or null when it has none. A name that is no command throws. */
export function timeoutOf(cmd: string): number | null {
  const row = COMMANDS.get(cmd);
  if (!row) throw new Error(`${cmd} is not a backend command`);
  return row.timeoutMs ?? null;
}

/** Whether the program serves `cmd` yet. A name that is no command throws. */
export function served(cmd: string): boolean {
  const row = COMMANDS.get(cmd);
  if (!row) throw new Error(`${cmd} is not a backend command`);
  return row.served;
}

const limit = (cmd: string): number => {
  const ms = timeoutOf(cmd);
  if (ms === null) throw new Error(`${cmd} has no time-out`);
  return ms;
};

export const TIMEOUT = {
  account: limit('account_start'),
  accountVerify: limit('account_verify'),
  device: limit('audio_inputs'),
  disk: limit('recording_start'),
  scan: limit('viewer_files_inspect')
} as const;

export const CONNECT_TIMEOUT_MS = limit('viewer_connect');
export const CLEANUP_TIMEOUT_MS = limit('viewer_abandon');
export const VIDEO_PULL_TIMEOUT_MS = limit('viewer_video_pull');
export const KEYFRAME_ASK_TIMEOUT_MS = limit('viewer_video_keyframe');
export const RECORDING_ALIVE_TIMEOUT_MS = limit('recording_alive');

// The six rights of a session, as the session's events carry them.
export type { Permissions };

export const ALL_PERMISSIONS: Readonly<Permissions> = Object.freeze({
  control: true,
  download: true,
  upload: true,
  sound: true,
  microphone: true,
  admin: true
});

export class InvokeTimeout extends Error {
  constructor(
    readonly cmd: string,
    readonly ms: number
  ) {
    super(`${cmd} got no answer in ${ms} ms`);
    this.name = 'InvokeTimeout';
  }
}

export class VideoPullTimeout extends InvokeTimeout {
  constructor() {
    super('viewer_video_pull', VIDEO_PULL_TIMEOUT_MS);
    this.name = 'VideoPullTimeout';
  }
}

/**
 * Calls `cmd` and settles with its answer or error, or with `makeError()` once `ms` have
 * passed. An answer or error that arrives after that is dropped.
 */
export function invokeWithTimeout<T = unknown>(
  cmd: string,
  args: InvokeArgs | undefined,
  ms: number,
  options?: CallOptions,
  makeError: () => unknown = () => new InvokeTimeout(cmd, ms)
): Promise<T> {
  const b = bridge();
  if (b && typeof b.ipc === 'function' && typeof b.transformCallback === 'function') {
    return new Promise<T>((resolve, reject) => {
      let settled = false;
      let answerId = 0;
      let errorId = 0;
      const settle = (ok: boolean, value: unknown) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        b.unregisterCallback(answerId);
        b.unregisterCallback(errorId);
        if (ok) resolve(value as T);
        else reject(value);
      };
      answerId = b.transformCallback((v) => settle(true, v), true);
      errorId = b.transformCallback((e) => settle(false, e), true);
      const timer = setTimeout(() => settle(false, makeError()), ms);
      try {
        b.ipc({ cmd, callback: answerId, error: errorId, payload: args ?? {}, options });
      } catch (e) {
        settle(false, e);
      }
    });
  }
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(makeError()), ms);
    invoke<T>(cmd, args, options).then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      }
    );
  });
}

/** Calls `cmd`, giving up after its time-out when it has one. */
const call = <T = unknown>(cmd: string, args?: InvokeArgs, options?: CallOptions): Promise<T> => {
  const ms = timeoutOf(cmd);
  return ms === null ? invoke<T>(cmd, args ?? {}, options) : invokeWithTimeout<T>(cmd, args ?? {}, ms, options);
};
/**
 * Calls `cmd` once the program serves it; until then answers `otherwise` at once without calling,
 * as the program's refusal would have been taken.
 */
const callOnceServed = <T>(cmd: string, otherwise: T, args?: InvokeArgs): Promise<T> =>
  served(cmd) ? call<T>(cmd, args) : Promise.resolve(otherwise);
/** Calls `cmd` once the program serves it; until then fails at once, as the program's refusal would. */
const servedCall = <T = unknown>(cmd: string, args?: InvokeArgs, options?: CallOptions): Promise<T> =>
  served(cmd) ? call<T>(cmd, args, options) : Promise.reject(new Error(`${cmd} is not served`));
const ignoreErrors = (p: Promise<unknown>): Promise<void> => p.then(
  () => {},
  () => {}
);

// ---- event subscriptions ----

type Sub<T> = (callback: (payload: T) => void) => Promise<Unlisten>;
const sub =
  <T = unknown>(event: string): Sub<T> =>
  (callback) =>
    listen<T>(event, (e) => callback(e.payload));
const bare =
  (event: string) =>
  (callback: () => void): Promise<Unlisten> =>
    listen(event, () => callback());

export const onSupportBrand = sub('support-brand');
export const onDeepLink = bare('deep-link');
export const onHostChat = sub('host-chat');
export const onHostAi = sub('host-ai');
export const onGlowNotice = sub('glow-notice');
export const onGlowClear = bare('glow-clear');
export const onAccountChanged = bare('account-changed');
export const onHistoryChanged = bare('history-changed');
export const onHostStatus = sub('host-status');
export const onHostIdRefused = bare('host-id-refused');
export const onHostAuthFailed = bare('host-auth-failed');
export const onHostRequest = sub('host-request');
export const onHostRequestClosed = sub('host-request-closed');
export const onMicLevel = sub<number>('mic-level');
export const onHostVoiceFailed = bare('host-voice-failed');
export const onRecentChanged = bare('recent-changed');
export const onHostFileReceived = <A = unknown, B = unknown>(callback: (a: A, b: B) => void): Promise<Unlisten> =>
  listen<[A, B]>('host-file-received', (e) => callback(e.payload[0], e.payload[1]));
export const onRecordingCleanupFailed = sub('recording-cleanup-failed');
export const onRecordingSplit = sub('recording-split');
export const onAnalysis = sub('analysis');
export const onUpdateState = sub('update-state');

// ---- application shell ----

export const getSettings = () => call('get_settings');
export const audioInputs = () => call<string[]>('audio_inputs');
export const audioOutputs = () => call<string[]>('audio_outputs');
export const setSpeakerDevice = (device: string | null) => call('set_speaker_device', { device });
export const setMicDevice = (device: string | null) => call('set_mic_device', { device });
export const micTest = (on: boolean) => call('mic_test', { on });
export const setViewerDefaults = (defaults: unknown) => call('set_viewer_defaults', { defaults });
export const setShareHistory = (on: boolean) => call('set_share_history', { on });
export const setPasswordOnly = (enabled: boolean) => call('set_password_only', { enabled });
export const setAllowCapture = (enabled: boolean) => call('set_allow_capture', { enabled });
export const setAllowPrivacy = (enabled: boolean) => call('set_allow_privacy', { enabled });
export const setSessionGlow = (enabled: boolean) => call('set_session_glow', { enabled });
export const setCloseToTray = (enabled: boolean) => call('set_close_to_tray', { enabled });
export const setSendDiagnostics = (enabled: boolean) => call('set_send_diagnostics', { enabled });
export const setTone = (which: string, tone: string) => call('set_tone', { which, tone });
export const setSoundVolume = (volume: number) => call('set_sound_volume', { volume });
export const previewTone = (tone: string | null, volume: number) => call('preview_tone', { tone, volume });
export const setSound = (which: string, enabled: boolean) => call('set_sound', { which, enabled });
export const getAutostart = () => call<boolean>('get_autostart');
export const setAutostart = (enabled: boolean) => call('set_autostart', { enabled });
export const trayLabels = (labels: unknown) => call('tray_labels', { labels });
export const setAppIcon = (icon: string | null) => call('set_app_icon', { icon });
export const quitApp = () => call('quit_app');
export const updateState = () => call('update_state');
export const updateCheck = () => call<string | null>('update_check');
export const updateApply = () => call('update_apply');

// ---- viewer side ----

export const cancelConnect = () => call('viewer_cancel_connect');
export const connectCooldown = () => call('viewer_cooldown');
export const disconnect = (token: number) => call('viewer_disconnect', { token });
export const pullVideoFrame = (token: number, seq: number) =>
  invokeWithTimeout<unknown>('viewer_video_pull', { token, seq }, VIDEO_PULL_TIMEOUT_MS, undefined, () => new VideoPullTimeout());
export const requestKeyframe = () => call('viewer_request_keyframe');
export const videoShown = (stamp: number) => call('viewer_video_shown', { stamp: stamp >>> 0 });
export const decodeStats = (queue: number, fps: number, decodeMs: number) =>
  call('viewer_decode_stats', { queue, fps, decodeMs });
export const viewerNote = (kind: string, value: number) =>
  ignoreErrors(call('viewer_note', { kind, value: Math.max(0, Math.round(value)) }));
export const sendInput = (event: unknown) => call('viewer_input', { event });
export const setStream = (settings: unknown, autoSize: unknown = null) =>
  call('viewer_set_stream', { settings, autoSize: autoSize ?? null });
export const setCursor = (on: boolean) => call('viewer_set_cursor', { on });
export const sendCtrlAltDel = () => call('viewer_ctrl_alt_del');
export const viewerManage = (id: number, action: string, target: unknown = null, args: unknown = null) =>
  call('viewer_manage', { id, action, target: target ?? null, args: args ?? null });
export const setVideoCodecs = (hevc: boolean) => call('viewer_set_video_codecs', { hevc });
export const selectDisplay = (x: number, y: number) => call('viewer_select_display', { x, y });
export const fitScreen = (height: number) => call('viewer_fit_screen', { height });
export const deviceScreen = (width: number, height: number) => call('viewer_device_screen', { width, height });
export const viewerPhoneScale = (on: boolean) => call('viewer_phone_scale', { on });
export const viewerPhoneTurn = (portrait: boolean) => call('viewer_phone_turn', { portrait });
export const watchTextFocus = () => call('viewer_watch_text_focus');
export const listWindows = () => call('viewer_list_windows');
export const showWindow = (id: unknown) => call('viewer_show_window', { id });
export const listApps = () => call('viewer_list_apps');
export const openApp = (id: unknown) => call('viewer_open_app', { id });
export const appOnly = (on: boolean) => call('viewer_app_only', { on });
export const quitShown = () => ignoreErrors(call('viewer_quit_shown'));
export const viewerHold = (on: boolean) => call('viewer_hold', { on });
export const setHostAudio = (on: boolean) => call('viewer_set_host_audio', { on });
export const setMic = (on: boolean) => call('viewer_set_mic', { on });
export const setVolume = (volume: number) => call('viewer_set_volume', { volume });
export const viewerChat = (token: number, text: string) => call('viewer_chat', { token, text });
export const viewerPrinting = (on: boolean) => call('viewer_printing', { on });
export const viewerPrintAnswer = (yes: boolean) => call('viewer_print_answer', { yes });
export const listDir = (path: string) => call('viewer_list_dir', { path });
export const upload = (paths: string[]) => call('viewer_upload', { paths });
export const download = (path: string) => call('viewer_download', { path });
export const cancelTransfer = (id: unknown) => call('viewer_cancel_transfer', { id });
export const clipboardFilesInspect = () => call('viewer_clipboard_files_inspect');
export const clipboardFilesPaste = () => call('viewer_clipboard_files_paste');
export const filesInspect = (paths: string[]) => call('viewer_files_inspect', { paths });
export const filesPaste = (paths: string[]) => call('viewer_files_paste', { paths });
export const clipboardOfferGet = (offer: unknown) => call('viewer_clipboard_offer_get', { offer });
export const clipboardFilesCancel = () => call('viewer_clipboard_files_cancel');
export const saveScreenshot = (png: Uint8Array | ArrayBuffer, partner: string) =>
  call('save_screenshot', png, { headers: { 'x-partner': partner } });
export const saveTextDownload = (name: string, text: string) => call('save_text_download', { name, text });
export const revealDownload = (path: string) => call('reveal_download', { path });
export const downloadsFolder = () => call<string>('downloads_folder');
export const errand = (id: string | number, asks: unknown, install: unknown = null, transfer: unknown = null) =>
  call('errand', { id: String(id), asks, install: install ?? null, transfer: transfer ?? null });
export const recentList = () => call('recent_list');
export const recentRename = (id: number, alias: string) => call('recent_rename', { id, alias });
export const recentRemove = (id: number) => call('recent_remove', { id });
export const recentWake = (id: number) => call('recent_wake', { id });
export const recentMacs = (id: number) => call('recent_macs', { id });
export const recentForgetPassword = (id: number) => call('recent_forget_password', { id });
export const presence = (ids: string[]) => call('presence', { ids });
export const devAutoconnect = () => call<[string, string] | null>('dev_autoconnect');

// ---- host side ----

export const hostInfo = () => call<{ status?: unknown } & Record<string, unknown>>('host_info');
export const newId = () => call('host_new_id');
export const hostReconnect = () => call('host_reconnect');
export const hostNewKey = () => call('host_new_key');
export const answerRequest = (requestId: unknown, permissions: Permissions | null) =>
  call('host_answer', { requestId, permissions });
export const muteRequest = (requestId: unknown) => call('host_mute_request', { requestId });
export const stillDeciding = (requestId: unknown) => call('host_still_deciding', { requestId });
export const kickViewer = () => call('host_disconnect_viewer');
export const setUnattendedPassword = (password: string | null) => call('set_unattended_password', { password });
export const setAcceptIncoming = (enabled: boolean) => call('set_accept_incoming', { enabled });
export const hostSetVoice = (on: boolean) => call('host_set_voice', { on });
export const hostSetViewerMuted = (muted: boolean) => call('host_set_viewer_muted', { muted });
export const hostChatOpen = () => call('host_chat_open');
export const hostChatSend = (text: string) => call('host_chat_send', { text });
export const hostChatState = () => call('host_chat_state');
export const glowNotices = () => call('glow_notices');
export const supportAgree = () => call('support_agree');

// ---- account, team and uploads ----

export const accountInfo = () => call('account_info');
export const accountStart = (email: string, lang: string) => call('account_start', { email, lang });
export const accountVerify = (email: string, code: string) => call('account_verify', { email, code });
export const accountVerifyMfa = (code: string) => call('account_verify_mfa', { code });
export const accountPasskeyStart = (lang: string) => call('account_passkey_start', { lang });
export const accountPasskeyPoll = () => call('account_passkey_poll');
export const accountLogout = () => call('account_logout');
export const accountReferral = () => call('account_referral');
export const openAccountPage = (lang: string, section: string | null = null) =>
  call('open_account_page', { lang, section: section ?? null });
export const openSitePage = (lang: string, page: string) => callOnceServed('open_site_page', null, { lang, page });
export const shareByEmail = (subject: string, body: string) => callOnceServed('share_by_email', null, { subject, body });
export const shareByWhatsapp = (text: string) => call('share_by_whatsapp', { text });
export const teamCall = <T = unknown>(method: string, path: string, body: unknown = null) =>
  call<T>('team_call', { method, path, body: body ?? null });
export const teamBook = <T = unknown>() => teamCall<T>('GET', '/v1/team/book');
export const teamOrg = <T = unknown>() => teamCall<T>('GET', '/v1/org');
export const openTeamLink = (method: string, path: string, body: unknown = null) =>
  call('open_team_link', { method, path, body: body ?? null });
export const supportInfo = () => call<unknown>('support_info');
export const supportClose = () => call('support_close');
export const supportDecline = () => call('support_decline');
export const takeDeepLink = () => call<unknown>('take_deep_link');
export const takeProgramLink = () => call<unknown>('take_program_link');
export const recordingPolicy = () => call('recording_policy');
export const aiSummary = (peerId: string, peerName: string, sessions: unknown, lang: string) =>
  call('ai_summary', { peerId, peerName, sessions, lang });

// ---- history, shortcuts, recording and analysis ----

export const historyList = () => callOnceServed<unknown>('history_list', []);
export const historyRemove = (id: unknown) => callOnceServed('history_remove', null, { id });
export const historyClear = () => callOnceServed('history_clear', null);
export const programShortcuts = () => call('program_shortcuts');
export const createProgramShortcut = (shortcut: {
  id: string;
  program: string;
  label: string;
  icon: string | null;
  desktop: boolean;
  dock: boolean;
}) => call<unknown>('create_program_shortcut', shortcut);
export const removeProgramShortcut = (id: string, program: string) => call('remove_program_shortcut', { id, program });

/**
 * Opens a recording file. On a time-out the backend may still open it late, so the recording is
 * cancelled (not waited for) before the time-out is passed on.
 */
export async function recordingStart(id: string, ext: string, partner: string, opening: unknown = null) {
  try {
    return await servedCall('recording_start', { id, ext, partner, opening: opening ?? null });
  } catch (e) {
    if (e instanceof InvokeTimeout) void ignoreErrors(servedCall('recording_cancel', { id }));
    throw e;
  }
}
export const recordingConfirm = (id: string) => servedCall('recording_confirm', { id });
export const recordingAlive = (id: string) => servedCall('recording_alive', { id });
export const recordingChunk = (id: string, chunk: Uint8Array | ArrayBuffer) =>
  servedCall('recording_chunk', chunk, { headers: { 'x-recording': id } });
export const recordingStream = (id: string) => servedCall('recording_stream', { id });
export const recordingStreamPause = (paused: boolean) => servedCall('recording_stream_pause', { paused });
export const recordingStop = (id: string, incomplete = false) =>
  servedCall('recording_stop', { id, incomplete });
export const aiEnabled = () => call<boolean>('ai_enabled');
export const viewerAiAnalysis = (on: boolean) => servedCall('viewer_ai_analysis', { on });
export const aiFrame = (peerId: string, at: number, jpeg: string) => servedCall('ai_frame', { peerId, at, jpeg });
export const aiForget = (peerId: string, sessions: unknown) => call('ai_forget', { peerId, sessions });
export const analysisStart = (kind: string, peerId: string, peerName: string, lang: string) =>
  servedCall('analysis_start', { kind, peerId, peerName, lang });
export const analysisChunk = (chunk: Uint8Array | ArrayBuffer) => servedCall('analysis_chunk', chunk);
export const analysisStop = (lang: string, send: boolean) => servedCall('analysis_stop', { lang, send });
export const analysisStatus = (peerId: string) => callOnceServed<unknown>('analysis_status', null, { peerId });

// ---- phone-host extension ----

export const phoneEnableVoice = () => invoke('plugin:phone-host|enable_voice', {});
export interface PhoneHostStatus {
  platform: string;
  canShare: boolean;
  canControl: boolean;
}
export const phoneHostStatus = () => invoke<PhoneHostStatus>('plugin:phone-host|status', {});
export const phoneOpenAccessibility = () => invoke('plugin:phone-host|open_accessibility_settings', {});
export const phoneBroadcast = () => invoke<unknown>('plugin:phone-host|broadcast', {});
export const phoneStopBroadcast = () => invoke('plugin:phone-host|stop_broadcast', {});
export const phoneBroadcastMic = (on: boolean) => invoke('plugin:phone-host|set_broadcast_mic', { on });
export const phoneBroadcastSpeakerMuted = (muted: boolean) => invoke('plugin:phone-host|set_broadcast_speaker_muted', { muted });
export const phoneKeepScreenOn = (on: boolean) => invoke('plugin:phone-host|keep_screen_on', { on });

// ---- video records ----
// The layout is proto/video_record.hpp's: flags (bit 0: keyframe) at 0, the stamp at 1 and the
// sequence number at 5 (u32, little-endian), the picture bytes from 9 on.

export interface VideoFrame {
  keyframe: boolean;
  timestampMs: number;
  data: Uint8Array;
}

const u32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

/**
 * Cuts a pull answer into its frame records (each a 4-byte little-endian length and the record).
 * Any malformed record rejects the whole answer; an answer without records is none too.
 */
export function splitVideoFrames(bytes: Uint8Array | null | undefined): Uint8Array[] | null {
  if (!bytes) return null;
  const records: Uint8Array[] = [];
  let at = 0;
  while (at < bytes.length) {
    if (bytes.length - at < 4) return null;
    const len = u32(bytes, at);
    at += 4;
    if (len < 9 || len > bytes.length - at) return null;
    if (bytes[at] > 1) return null;
    records.push(bytes.subarray(at, at + len));
    at += len;
  }
  return records.length ? records : null;
}

export function parseVideoFrame(record: Uint8Array): VideoFrame {
  return { keyframe: (record[0] & 1) === 1, timestampMs: u32(record, 1), data: record.subarray(9) };
}

export const recordSeq = (record: Uint8Array) => u32(record, 5);

function answerBytes(answer: unknown): Uint8Array | null {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer.slice(answer.byteOffset, answer.byteOffset + answer.byteLength));
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  return null;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * Pulls the video of one session until the backend answers "ended". After a lost record (a gap
 * in the sequence numbers, a failed pull or a malformed answer) records are dropped until a
 * keyframe arrives, and keyframes are asked for: the first ask 500 ms after the previous one,
 * then every 1000 ms while the backend answers true.
 */
export async function pullVideo(token: number, onFrame: (frame: VideoFrame) => void): Promise<void> {
  let lastSeq: number | null = null;
  let counter = 0;
  let waiting = false;
  let lastAsk = 0;
  let askTimer: ReturnType<typeof setTimeout> | null = null;
  let asking = false;

  const stopWaiting = () => {
    waiting = false;
    if (askTimer !== null) clearTimeout(askTimer);
    askTimer = null;
  };
  const ask = async () => {
    askTimer = null;
    if (!waiting) return;
    lastAsk = Date.now();
    asking = true;
    try {
      const more = await call('viewer_video_keyframe', { token });
      if (more === false) stopWaiting();
    } catch {
      // the next ask follows
    } finally {
      asking = false;
    }
    if (waiting) scheduleAsk(1000);
  };
  const scheduleAsk = (spacing: number) => {
    if (askTimer !== null || asking) return;
    askTimer = setTimeout(() => void ask(), Math.max(0, lastAsk + spacing - Date.now()));
  };
  const startWaiting = () => {
    waiting = true;
    scheduleAsk(500);
  };

  for (;;) {
    counter += 1;
    let answer: unknown;
    try {
      answer = await pullVideoFrame(token, counter);
    } catch (e) {
      if (e === 'ended') {
        stopWaiting();
        return;
      }
      if (e === 'idle') continue;
      startWaiting();
      if (!(e instanceof VideoPullTimeout)) await sleep(50);
      continue;
    }
    const records = splitVideoFrames(answerBytes(answer));
    if (!records) {
      startWaiting();
      continue;
    }
    for (const record of records) {
      const seq = recordSeq(record);
      if (lastSeq !== null && seq !== ((lastSeq + 1) >>> 0)) startWaiting();
      lastSeq = seq;
      const frame = parseVideoFrame(record);
      if (frame.keyframe) stopWaiting();
      if (waiting) {
        scheduleAsk(500);
        continue;
      }
      try {
        onFrame(frame);
      } catch (e) {
        console.error('[viewer] frame handler', e);
      }
    }
  }
}

export interface Connected {
  relayed: unknown;
  token: number;
}

/**
 * Starts a viewer session. Session events arrive on a channel; the first of them (or the
 * answer) starts the video pull loop. A connection attempt that gets no answer in 130 s fails
 * with "timeout" after telling the backend to give it up.
 */
export async function connect(
  id: string,
  password: string | null,
  remember: boolean,
  settings: unknown,
  onEvent: (event: unknown) => void,
  onFrame: (frame: VideoFrame) => void,
  onToken?: (token: number) => void,
  grant = false,
  program: unknown = false,
  autoSize = false
): Promise<Connected> {
  const token = crypto.getRandomValues(new Uint32Array(1))[0];
  onToken?.(token);
  let pulling = false;
  const startPull = () => {
    if (pulling) return;
    pulling = true;
    pullVideo(token, onFrame).catch((e) => console.error('[viewer] pull loop', e));
  };
  const events = channel<unknown>((message) => {
    startPull();
    onEvent(message);
  });
  let relayed: unknown;
  try {
    const args = { id, password, remember, settings, autoSize, events, videoToken: token, grant, program };
    relayed = await call('viewer_connect', args);
  } catch (e) {
    if (e instanceof InvokeTimeout) {
      void ignoreErrors(call('viewer_abandon', { token }));
      throw 'timeout';
    }
    throw e;
  }
  startPull();
  return { relayed, token };
}

/**
 * Follows the host status: "host-status" events, and one "host_info" read whose status is used
 * only when no event came first (an event is always the fresher of the two).
 */
export async function watchHostStatus(
  onStatus: (status: unknown) => void,
  onInfo?: (info: Record<string, unknown>) => void
): Promise<Unlisten> {
  let evented = false;
  const unlisten = await onHostStatus((status) => {
    evented = true;
    onStatus(status);
  });
  try {
    const info = await hostInfo();
    onInfo?.(info);
    if (!evented) onStatus(info.status);
  } catch (e) {
    unlisten();
    throw e;
  }
  return unlisten;
}
