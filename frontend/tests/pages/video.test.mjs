// Real H.264 decoding in the built pages: x264 clips made with GStreamer go through a scripted
// session's pull answers into the video canvas, in Debian's chromium with the pages on loopback.
// Pixel probes read the painted picture; screenshots land in test-results/video/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { SMPTE_BARS, clip, pullRecords, videoConfigEvent } from '../fixtures/videoClips.mjs';
import { launch, sourceModule } from './harness.mjs';

const SHOTS = 'test-results/video';
const COLOURS = { red320: [208, 32, 32], blue320: [48, 96, 192], green1080: [32, 176, 64] };
const near = (got, want, tolerance = 20) => got.length === 3 && got.every((v, i) => Math.abs(v - want[i]) <= tolerance);

let browser;
let lab;
let probeCode;
let page;

before(async () => {
  browser = await launch();
  probeCode = await sourceModule('../../tests/pages/videoProbe.ts', '__tlVideo');
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  lab = await browser.lab();
  lab.scriptSession([{ answer: false }]);
  lab.on('viewer_request_keyframe', () => null);
  lab.on('viewer_video_keyframe', () => true);
  lab.on('viewer_video_shown', () => 0);
  lab.on('viewer_note', () => null);
  page = await lab.open('glow-1', '/glow');
  await page.evaluate(probeCode);
  await page.evaluate(() => localStorage.removeItem('tessaline.decoderAcceleration.v1'));
  await page.evaluate(() => window.__tlVideo.start(640, 480));
  await page.waitForFunction(() => window.__tlVideo.state().connected);
});
afterEach(async () => {
  await lab?.close();
});

let seq = 1;
/** Sends the clip's stream set-up on the session channel and its frames as one pull answer. */
async function play(name) {
  const c = clip(name);
  await lab.sessionEvent(videoConfigEvent(c));
  lab.viewer.video.push(Array.from(pullRecords(c.frames, seq)));
  seq += c.frames.length;
  await page.waitForFunction(([w, h]) => {
    const s = window.__tlVideo.state();
    return s.width === w && s.height === h && s.painted > 0;
  }, [c.width, c.height]);
  return c;
}

async function painted(want, x, y) {
  let got = [];
  for (let i = 0; i < 100; i++) {
    got = await page.evaluate(([px, py]) => window.__tlVideo.pixel(px, py), [x, y]);
    if (near(got, want)) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
  return got;
}

describe('video decoding in chromium', () => {
  for (const name of Object.keys(COLOURS)) {
    test(`${name}: its colour at the canvas centre`, async () => {
      await play(name);
      const got = await painted(COLOURS[name]);
      assert.ok(near(got, COLOURS[name]), `centre ${got} for ${COLOURS[name]}`);
      await page.screenshot({ path: `${SHOTS}/${name}.png` });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tessaline.decoderAcceleration.v1') ?? '{}'));
      // headless chromium decodes in software only: the hardware choice is not offered, the next one stays
      assert.deepEqual(stored, { avc1: 'no-preference' });
      assert.deepEqual(lab.errors, []);
    });
  }

  for (const name of ['bars320', 'bars1080']) {
    test(`${name}: the seven colour bars in place`, async () => {
      const c = await play(name);
      const found = [];
      for (let i = 0; i < 7; i++) found.push(await painted(SMPTE_BARS[i], ((i + 0.5) * c.width) / 7, c.height / 4));
      await page.screenshot({ path: `${SHOTS}/${name}.png` });
      found.forEach((got, i) => assert.ok(near(got, SMPTE_BARS[i]), `bar ${i}: ${got} for ${SMPTE_BARS[i]}`));
    });
  }

  test('a picture larger than its box is painted at the size it is shown, a smaller one at its own', async () => {
    await play('green1080');
    assert.ok(near(await painted(COLOURS.green1080), COLOURS.green1080));
    const large = await page.evaluate(() => window.__tlVideo.state());
    assert.deepEqual([large.width, large.height, large.paintWidth, large.paintHeight], [1920, 1080, 640, 360]);
    await play('red320');
    assert.ok(near(await painted(COLOURS.red320), COLOURS.red320));
    const small = await page.evaluate(() => window.__tlVideo.state());
    assert.deepEqual([small.width, small.height, small.paintWidth, small.paintHeight], [320, 240, 320, 240]);
  });

  test('a new stream of another size and colour replaces the picture', async () => {
    await play('red320');
    assert.ok(near(await painted(COLOURS.red320), COLOURS.red320));
    await play('green1080');
    const got = await painted(COLOURS.green1080);
    assert.ok(near(got, COLOURS.green1080), `centre ${got}`);
    const shown = lab.callsOf('viewer_video_shown');
    assert.ok(shown.length >= 1 && shown.every((s) => Number.isInteger(s.args.stamp)), JSON.stringify(shown));
  });
});
