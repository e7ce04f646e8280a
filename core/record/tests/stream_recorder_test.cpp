#include "core/record/stream_recorder.hpp"

#include <gtest/gtest.h>

#include "core/record/tests/box_walker.hpp"
#include "core/record/tests/units.hpp"

using namespace core::rec;

namespace {

using namespace units;

struct Rec {
  std::uint64_t fed = 0;
  StreamRecorder r{std::make_unique<FakeAac>(&fed)};
};

}  // namespace

TEST(StreamRecorder, NothingBeforeAUsableKeyframe) {
  Rec t;
  EXPECT_FALSE(t.r.video(false, false, 0, delta()));
  Bytes broken = keyframe(Bytes{0x67, 0x42});  // an SPS cut short
  EXPECT_FALSE(t.r.video(false, true, 10, broken));
  EXPECT_TRUE(t.r.pending().empty());
  EXPECT_FALSE(t.r.mehd_position());
  EXPECT_FALSE(t.r.video(false, true, 20, keyframe()));
  auto top = box_walker::walk(t.r.take_output());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[1].type, "moov");
  EXPECT_TRUE(t.r.mehd_position());
}

TEST(StreamRecorder, FrameTimingTable) {
  struct Row {
    const char* what;
    std::vector<std::int64_t> stamps;  // first is the keyframe
    std::uint64_t video_end;           // end of the frames finished so far
    std::uint32_t last_duration;
  };
  const Row rows[] = {
      {"steady 40 ms", {0, 40, 80}, 80, 40},
      {"a gap of 20 s is kept", {0, 40, 20040}, 20040, 40},
      {"11 s back closes up", {0, 40, 40 - 11000}, 80, 40},
      {"11 s back then steady", {0, 40, 40 - 11000, 40 - 11000 + 40}, 120, 40},
      {"equal stamps last 1 ms", {0, 40, 40}, 41, 40},
      {"two hours ahead closes up", {0, 40, 40 + 7'200'000}, 80, 40},
      {"wrapping stamps", {4294967256, 0, 40}, 80, 40},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rec t;
    for (std::size_t i = 0; i < row.stamps.size(); ++i)
      EXPECT_FALSE(t.r.video(false, i == 0, static_cast<std::uint32_t>(row.stamps[i]), i == 0 ? keyframe() : delta()));
    EXPECT_EQ(t.r.video_end(), row.video_end);
    EXPECT_EQ(t.r.last_duration(), row.last_duration);
  }
}

TEST(StreamRecorder, FirstFragmentAfterMoreThan999Ms) {
  Rec t;
  t.r.video(false, true, 0, keyframe());
  (void)t.r.take_output();
  for (std::uint32_t s = 40; s <= 960; s += 40) t.r.video(false, false, s, delta());
  EXPECT_TRUE(t.r.pending().empty());  // 960 ms placed
  t.r.video(false, false, 1000, delta());
  auto top = box_walker::walk(t.r.take_output());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].type, "moof");
  EXPECT_EQ(top[1].type, "mdat");
}

TEST(StreamRecorder, NewSpsClosesAndSaysSo) {
  Rec t;
  EXPECT_FALSE(t.r.video(false, true, 0, keyframe()));
  EXPECT_FALSE(t.r.video(false, true, 40, keyframe()));  // same parameter sets
  EXPECT_TRUE(t.r.video(false, true, 80, keyframe(make_sps(1920, 1088))));
  EXPECT_TRUE(t.r.closed());
  EXPECT_TRUE(t.r.video(false, false, 120, delta()));
  // The frame held before the change was finished by the close, up to the new frame's stamp.
  EXPECT_EQ(t.r.video_end(), 80u);
}

TEST(StreamRecorder, SoundResamplingAndRange) {
  Rec t;
  t.r.video(false, true, 0, keyframe());
  t.r.audio(tone(22050, 1, 441), false, 0);
  EXPECT_EQ(t.fed, 958u);
  t.r.audio(tone(200000, 2, 4000), false, 0);
  EXPECT_EQ(t.fed, 958u);
  t.r.audio(tone(48000, 2, 960), false, 0);
  EXPECT_EQ(t.fed, 958u + 960u);
}

TEST(StreamRecorder, ResamplingCarriesThePositionAcrossPackets) {
  Rec t;
  t.r.video(false, true, 0, keyframe());
  for (int i = 0; i < 100; ++i) t.r.audio(tone(22050, 1, 441), false, 0);
  // 100 packets of 20 ms at 22,050 Hz are 2 s: 96,000 frames at 48 kHz, within a frame or two.
  EXPECT_NEAR(static_cast<double>(t.fed), 96000.0, 3.0);
}

TEST(StreamRecorder, SoundKeptOnTheVideoTimeLine) {
  struct Row {
    const char* what;
    std::int64_t start_ms;    // where the packet starts on the time line
    std::uint64_t fed_after;  // frames fed after the 20 ms packet
  };
  const Row rows[] = {
      {"300 ms ahead: silence first", 300, 300 * 48 + 960},
      {"within 200 ms: taken as it is", 150, 960},
      {"starts before -200 ms: dropped", -250, 0},
      {"two hours ahead: no hour of silence", 7'200'000, 960},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rec t;
    t.r.video(false, true, 1'000'000, keyframe());
    auto stamp = static_cast<std::uint32_t>(1'000'000 + row.start_ms + 20);  // stamps mark the packet's end
    t.r.audio(tone(48000, 2, 960), true, stamp);
    EXPECT_EQ(t.fed, row.fed_after);
  }
  // Sound 300 ms behind what was written is dropped.
  Rec t;
  t.r.video(false, true, 0, keyframe());
  t.r.audio(tone(48000, 2, 960), true, 520);  // starts at 500: 500 ms of silence, then 20 ms
  EXPECT_EQ(t.fed, 500u * 48 + 960);
  t.r.audio(tone(48000, 2, 960), true, 240);  // starts at 220, 300 ms behind
  EXPECT_EQ(t.fed, 500u * 48 + 960);
}

TEST(StreamRecorder, CloseFillsSoundToTheVideoAndWholeFrames) {
  Rec t;
  t.r.video(false, true, 0, keyframe());
  for (std::uint32_t s = 40; s < 1000; s += 40) t.r.video(false, false, s, delta());
  for (int i = 0; i < 35; ++i) t.r.audio(tone(48000, 2, 960), false, 0);  // 700 ms
  ASSERT_EQ(t.fed, 33600u);
  t.r.close(true, 1000);
  EXPECT_EQ(t.r.video_end(), 1000u);
  EXPECT_EQ(t.fed, 33600u + 14400u + 128u);
  EXPECT_EQ(t.fed % 1024, 0u);
  EXPECT_EQ(t.r.sound_decode_time(), 47u * 1024u);
  auto top = box_walker::walk(t.r.take_output());
  ASSERT_GE(top.size(), 4u);
  EXPECT_EQ(top.back().type, "mdat");
}

TEST(StreamRecorder, StopWhilePausedDoesNotStretchTheLastFrame) {
  enum class State { running, paused, awaiting_keyframe };
  struct Row {
    const char* what;
    State state;
    std::uint64_t video_end;
  };
  const Row rows[] = {
      {"running: the last frame lasts until the stop", State::running, 1040},
      {"paused: it keeps its usual length", State::paused, 80},
      {"resumed, no keyframe yet: the same", State::awaiting_keyframe, 80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rec t;
    t.r.video(false, true, 0, keyframe());
    t.r.video(false, false, 40, delta());
    if (row.state != State::running) t.r.set_paused(true);
    if (row.state == State::awaiting_keyframe) {
      t.r.set_paused(false);
      t.r.set_resume_pending();
    }
    t.r.close(true, 1040);
    EXPECT_EQ(t.r.video_end(), row.video_end);
  }
}
