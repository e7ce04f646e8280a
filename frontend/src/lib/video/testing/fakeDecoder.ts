// A stand-in for the web view's VideoDecoder: tests decide which configurations are supported,
// when a decoder outputs a picture and when it fails. Output pictures are real VideoFrames.

export type SupportAnswer = (config: VideoDecoderConfig) => boolean | Promise<boolean>;

export class FakeDecoder {
  static made: FakeDecoder[] = [];
  static answer: SupportAnswer = () => true;

  static isConfigSupported(config: VideoDecoderConfig): Promise<VideoDecoderSupport> {
    return Promise.resolve(FakeDecoder.answer(config)).then((supported) => ({ supported, config }));
  }

  static reset(): void {
    FakeDecoder.made = [];
    FakeDecoder.answer = () => true;
  }

  static last(): FakeDecoder {
    return FakeDecoder.made[FakeDecoder.made.length - 1];
  }

  state: CodecState = 'unconfigured';
  decodeQueueSize = 0;
  config: VideoDecoderConfig | null = null;
  readonly chunks: { type: string; timestamp: number }[] = [];

  constructor(readonly init: VideoDecoderInit) {
    FakeDecoder.made.push(this);
  }

  configure(config: VideoDecoderConfig): void {
    this.config = config;
    this.state = 'configured';
  }

  decode(chunk: EncodedVideoChunk): void {
    this.chunks.push({ type: chunk.type, timestamp: chunk.timestamp });
    this.decodeQueueSize += 1;
  }

  close(): void {
    this.state = 'closed';
  }

  get acceleration(): string | undefined {
    return this.config?.hardwareAcceleration;
  }

  /** Outputs a picture for the chunk with this timestamp (µs), shown at the given size. */
  output(timestamp: number, width = 4, height = 4, rgba: [number, number, number] = [0, 128, 255]): void {
    const data = new Uint8Array(16);
    for (let i = 0; i < 16; i += 4) data.set([...rgba, 255], i);
    const frame = new VideoFrame(data, { format: 'RGBA', codedWidth: 2, codedHeight: 2, displayWidth: width, displayHeight: height, timestamp });
    this.decodeQueueSize = Math.max(0, this.decodeQueueSize - 1);
    this.init.output(frame);
  }

  fail(message = 'decode failed'): void {
    this.state = 'closed';
    this.init.error(new DOMException(message, 'EncodingError'));
  }
}

/** A coded frame as the pull loop hands it over. */
export const coded = (timestampMs: number, keyframe: boolean) => ({ keyframe, timestampMs, data: new Uint8Array([0, 0, 0, 1]) });
