import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { parseVideoFrame, recordSeq, splitVideoFrames } from './ipc';

// The pull answer the program's own tests write with its record writer (proto/video_record.hpp).
interface SharedAnswer {
  records: Array<{ key: boolean; stamp: number; seq: number; data: string }>;
  answer: string[];
}

const shared = JSON.parse(
  readFileSync(new URL('../../../proto/tests/data/video_records.json', import.meta.url), 'utf8')
) as SharedAnswer;

const fromHex = (hex: string) => Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));

describe('the video records the program writes', () => {
  it('read back to the fields they were written from', () => {
    const records = splitVideoFrames(fromHex(shared.answer.join('')));
    expect(records).not.toBeNull();
    expect(
      records!.map((r) => {
        const f = parseVideoFrame(r);
        return { key: f.keyframe, stamp: f.timestampMs, seq: recordSeq(r), data: Buffer.from(f.data).toString('hex') };
      })
    ).toEqual(shared.records);
  });
});
