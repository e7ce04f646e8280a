#include "core/record/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "testing/bitwriter.hpp"
#include "core/sound/adpcm.hpp"
#include "core/record/tests/box_walker.hpp"
#include "testing/log_capture.hpp"

using namespace core::rec;
using tl_test::BitWriter;

namespace {

// A baseline SPS for width x height (multiples of 16), header byte included.
Bytes make_sps(unsigned width, unsigned height, unsigned id = 0) {
  BitWriter w;
  w.bits(66, 8).bits(0, 8).bits(31, 8).ue(id).ue(0).ue(2).ue(1).bit(false);
  w.ue(width / 16 - 1).ue(height / 16 - 1).bit(true).bit(true).bit(false).bit(false).trailing();
  Bytes out{0x67};
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return out;
}

void put_nal(Bytes& au, const Bytes& nal) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), nal.begin(), nal.end());
}

Bytes keyframe(const Bytes& sps = make_sps(1280, 720)) {
  Bytes au;
  put_nal(au, {0x09, 0xF0});
  put_nal(au, sps);
  put_nal(au, {0x68, 0xCE, 0x38, 0x80});
  put_nal(au, {0x65, 0x88, 0x84, 0x00, 0x33});
  return au;
}

Bytes delta() {
  Bytes au;
  put_nal(au, {0x41, 0x9A, 0x02, 0x04});
  return au;
}

// Stands in for the AAC element: one 8-byte "frame" per 1024 frames fed, and a record of what
// it was given.
struct FakeAac final : AacEncode {
  std::uint64_t* fed;
  std::uint64_t buffered = 0;
  explicit FakeAac(std::uint64_t* counter) : fed(counter) {}
  std::vector<Bytes> encode(std::span<const std::int16_t> pcm) override {
    *fed += pcm.size() / 2;
    buffered += pcm.size() / 2;
    std::vector<Bytes> out;
    while (buffered >= 1024) {
      buffered -= 1024;
      out.push_back(Bytes(8, 0xAA));
    }
    return out;
  }
  std::vector<Bytes> flush() override {
    std::vector<Bytes> out;
    if (buffered) out.push_back(Bytes(8, 0xAB));
    buffered = 0;
    return out;
  }
};

core::audio::Packet tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(3000 * std::sin(double(i / channels) * 0.05)));
  core::audio::StepState st{};
  return {rate, channels, core::audio::encode_from(pcm, channels, st)};
}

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

// ---------------------------------------------------------------------------------------------
// The record thread.

namespace {

struct MemorySink final : Sink {
  std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
  std::shared_ptr<int> writes = std::make_shared<int>(0);
  int fail_after = -1;  // writes that succeed before every write fails
  base::Status write(std::span<const std::uint8_t> b) override {
    if (fail_after >= 0 && *writes >= fail_after) return base::fail("disk full");
    ++*writes;
    bytes->insert(bytes->end(), b.begin(), b.end());
    return {};
  }
  base::Status patch(std::uint64_t at, std::span<const std::uint8_t> b) override {
    if (at + b.size() > bytes->size()) return base::fail("patch past the end");
    std::copy(b.begin(), b.end(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }
};

std::uint64_t mehd_value(const Bytes& file) {
  auto top = box_walker::walk(file);
  const auto* mehd = top.at(1).find("mvex")->find("mehd");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | file[mehd->offset + 12 + i];
  return v;
}

struct SlotFixture {
  base::VirtualClock clock;
  std::uint64_t fed = 0;
  Slot slot{clock, [this] { return std::make_unique<FakeAac>(&fed); }};
};

}  // namespace

TEST(RecordThread, StopWithoutRecordingAndWithoutKeyframe) {
  SlotFixture f;
  EXPECT_FALSE(f.slot.stop());
  auto sink = std::make_unique<MemorySink>();
  auto bytes = sink->bytes;
  f.slot.start(std::move(sink), {});
  f.slot.with_tap([](RecordTap& t) { t.video(false, false, 0, delta()); });
  auto out = f.slot.stop();
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out);
  EXPECT_FALSE(**out);
  EXPECT_TRUE(bytes->empty());
  EXPECT_FALSE(f.slot.stop());
}

TEST(RecordThread, FewSecondsPatchTheLongerLength) {
  SlotFixture f;
  auto sink = std::make_unique<MemorySink>();
  auto bytes = sink->bytes;
  f.slot.start(std::move(sink), {});
  for (std::uint32_t i = 0; i < 75; ++i) {  // 3 s of video at 25 fps
    f.slot.with_tap([&](RecordTap& t) { t.video(false, i % 25 == 0, i * 40, i % 25 == 0 ? keyframe() : delta()); });
    f.slot.tap_audio(tone(48000, 2, 960), i * 40 + 20);
    f.slot.tap_audio(tone(48000, 2, 960), i * 40 + 40);
  }
  f.clock.advance(std::chrono::milliseconds(40));
  auto out = f.slot.stop();
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE(**out);
  // Video ends at 3,000 ms; sound is filled up to it and rounded up to whole AAC frames.
  EXPECT_EQ(mehd_value(*bytes), std::max<std::uint64_t>(3000, (3000 * 48 + 1023) / 1024 * 1024 * 1000 / 48000));
  auto top = box_walker::walk(*bytes);
  EXPECT_GE(top.size(), 2u + 2u * 3u);
}

TEST(RecordThread, PauseLeavesNoGap) {
  SlotFixture f;
  auto sink = std::make_unique<MemorySink>();
  auto bytes = sink->bytes;
  f.slot.start(std::move(sink), {});
  auto frame = [&](std::uint32_t stamp, bool key) {
    f.slot.with_tap([&](RecordTap& t) { t.video(false, key, stamp, key ? keyframe() : delta()); });
  };
  frame(0, true);
  frame(40, false);
  f.slot.set_paused(true);
  frame(80, false);
  f.slot.tap_audio(tone(48000, 2, 960), 100);
  f.slot.set_paused(false);
  frame(10'080, false);  // dropped: waits for a keyframe
  frame(10'120, true);   // resumes right after the last frame
  frame(10'160, false);
  auto out = f.slot.stop();
  ASSERT_TRUE(out && *out && **out);
  EXPECT_LT(mehd_value(*bytes), 1000u);
  EXPECT_EQ(f.fed % 1024, 0u);
}

TEST(RecordThread, FailingSinkWarnsOnceAndStopReportsIt) {
  LogCapture log;
  SlotFixture f;
  auto sink = std::make_unique<MemorySink>();
  sink->fail_after = 2;  // the initialisation segment and the first fragment
  f.slot.start(std::move(sink), {});
  for (std::uint32_t i = 0; i < 150; ++i)
    f.slot.with_tap([&](RecordTap& t) { t.video(false, i % 25 == 0, i * 40, i % 25 == 0 ? keyframe() : delta()); });
  auto out = f.slot.stop();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), "disk full");
  int warnings = 0;
  for (const auto& l : log.lines()) warnings += l.find("[record] write: disk full") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST(RecordThread, NewSpsCallsSplitOnceAndSecondStartAbandonsTheFirst) {
  SlotFixture f;
  auto first = std::make_unique<MemorySink>();
  auto first_bytes = first->bytes;
  auto splits = std::make_shared<std::atomic<int>>(0);
  f.slot.start(std::move(first), [splits] { ++*splits; });
  f.slot.with_tap([&](RecordTap& t) {
    t.video(false, true, 0, keyframe());
    t.video(false, true, 40, keyframe(make_sps(640, 480)));
    t.video(false, true, 80, keyframe(make_sps(320, 240)));
  });
  // The record thread works on its own time: wait for it to see the change.
  for (int i = 0; i < 500 && splits->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(splits->load(), 1);
  // A second recording replaces the first, which is left unfinished.
  auto second = std::make_unique<MemorySink>();
  auto second_bytes = second->bytes;
  f.slot.start(std::move(second), {});
  f.slot.with_tap([&](RecordTap& t) { t.video(false, true, 0, keyframe()); });
  auto out = f.slot.stop();
  ASSERT_TRUE(out && *out && **out);
  EXPECT_EQ(splits->load(), 1);
  EXPECT_FALSE(second_bytes->empty());
  // The first thread ends on its own once its channel is closed, dropping its sink.
  for (int i = 0; i < 500 && first_bytes.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(first_bytes.use_count(), 1);
  // The first file has its initialisation segment and the fragment the change closed, but no
  // duration was patched in.
  ASSERT_FALSE(first_bytes->empty());
  EXPECT_EQ(mehd_value(*first_bytes), 0u);
}

TEST(RecordThread, FileSinkIsPrivate) {
  auto dir = std::filesystem::temp_directory_path() / ("rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "a.mp4").string();
  auto sink = FileSink::create(path);
  ASSERT_TRUE(sink) << sink.error().message();
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE((*sink)->write(Bytes{1, 2, 3, 4}));
  ASSERT_TRUE((*sink)->patch(1, Bytes{9, 9}));
  sink->reset();
  EXPECT_FALSE(FileSink::create(path));  // never overwrites
  std::filesystem::remove_all(dir);
}
