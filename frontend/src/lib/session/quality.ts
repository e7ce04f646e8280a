// The picture presets a viewer asks the host for.

export interface StreamSettings {
  max_height: number;
  fps: number;
  bitrate_kbps: number;
}

export const QUALITY_PRESETS: Readonly<Record<string, Readonly<StreamSettings>>> = Object.freeze({
  source: { max_height: 4320, fps: 30, bitrate_kbps: 320000 },
  lowest: { max_height: 480, fps: 30, bitrate_kbps: 1500 },
  low: { max_height: 720, fps: 30, bitrate_kbps: 2500 },
  balanced: { max_height: 1080, fps: 30, bitrate_kbps: 4500 },
  high: { max_height: 1440, fps: 30, bitrate_kbps: 80000 },
  ultra: { max_height: 2160, fps: 30, bitrate_kbps: 80000 },
  max: { max_height: 4320, fps: 30, bitrate_kbps: 320000 }
});

export const isPreset = (name: unknown): name is string =>
  typeof name === 'string' && Object.prototype.hasOwnProperty.call(QUALITY_PRESETS, name);
