#include "core/record/record_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/record/tests/box_walker.hpp"
#include "core/record/tests/units.hpp"
#include "testing/log_capture.hpp"

using namespace core::rec;
using namespace units;
using namespace std::chrono_literals;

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

// A sink whose writes wait at a gate: the test sees each write begin, and opens the gate.
struct GateSink final : Sink {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    Bytes bytes;

    void wait_entered(int n) {
      std::unique_lock l(m);
      cv.wait(l, [&] { return entered >= n; });
    }
    void let_go() {
      std::lock_guard l(m);
      open = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  base::Status write(std::span<const std::uint8_t> b) override {
    std::unique_lock l(gate->m);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
    gate->bytes.insert(gate->bytes.end(), b.begin(), b.end());
    return {};
  }
  base::Status patch(std::uint64_t at, std::span<const std::uint8_t> b) override {
    std::lock_guard l(gate->m);
    if (at + b.size() > gate->bytes.size()) return base::fail("patch past the end");
    std::copy(b.begin(), b.end(), gate->bytes.begin() + static_cast<std::ptrdiff_t>(at));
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

// The slices of a video-only recording, in file order.
std::vector<Slice> recorded_slices(const Bytes& file) {
  std::vector<Slice> out;
  for (const auto& box : box_walker::walk(file)) {
    if (box.type != "mdat") continue;
    auto s = slices(std::span(file).subspan(box.offset + 8, box.size - 8));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

struct SlotFixture {
  base::VirtualClock clock;
  std::uint64_t fed = 0;
  Slot slot;

  // Without sound the file has no sound track, and every mdat holds video only.
  explicit SlotFixture(bool sound = true)
      : slot(clock, sound ? EncoderFactory([this] { return std::make_unique<FakeAac>(&fed); })
                          : EncoderFactory([] { return std::unique_ptr<AacEncode>(); })) {}

  void frame(std::uint32_t stamp, bool key, unsigned number = 0) {
    auto au = key ? keyframe(make_sps(1280, 720), number) : delta(number);
    slot.with_tap([&](RecordTap& t) { t.video(false, key, stamp, au); });
  }
};

std::size_t count_lines(const LogCapture& log, const std::string& needle) {
  auto lines = log.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace

TEST(RecordThread, StopWithoutRecordingAndWithoutKeyframe) {
  SlotFixture f;
  EXPECT_FALSE(f.slot.stop());
  auto sink = std::make_unique<MemorySink>();
  auto bytes = sink->bytes;
  f.slot.start(std::move(sink), {});
  f.frame(0, false);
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
    f.frame(i * 40, i % 25 == 0);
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
  f.frame(0, true);
  f.frame(40, false);
  f.slot.set_paused(true);
  f.frame(80, false);
  f.slot.tap_audio(tone(48000, 2, 960), 100);
  f.slot.set_paused(false);
  f.frame(10'080, false);  // dropped: waits for a keyframe
  f.frame(10'120, true);   // resumes right after the last frame
  f.frame(10'160, false);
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
  for (std::uint32_t i = 0; i < 150; ++i) f.frame(i * 40, i % 25 == 0);
  auto out = f.slot.stop();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), "disk full");
  EXPECT_EQ(count_lines(log, "[record] write: disk full"), 1u);
}

TEST(RecordThread, NewSpsCallsSplitOnceAndSecondStartAbandonsTheFirst) {
  SlotFixture f;
  auto first = std::make_unique<MemorySink>();
  auto first_bytes = first->bytes;
  auto splits = std::make_shared<std::atomic<int>>(0);
  f.slot.start(std::move(first), [splits] {
    ++*splits;
    splits->notify_all();
  });
  f.slot.with_tap([&](RecordTap& t) {
    t.video(false, true, 0, keyframe());
    t.video(false, true, 40, keyframe(make_sps(640, 480)));
    t.video(false, true, 80, keyframe(make_sps(320, 240)));
  });
  splits->wait(0);  // the record thread sees the change on its own time
  // A second recording replaces the first, whose thread is stopped and joined on the way: its
  // sink is gone once start returns.
  auto second = std::make_unique<MemorySink>();
  auto second_bytes = second->bytes;
  f.slot.start(std::move(second), {});
  EXPECT_EQ(first_bytes.use_count(), 1);
  f.frame(0, true);
  auto out = f.slot.stop();
  ASSERT_TRUE(out && *out && **out);
  EXPECT_EQ(splits->load(), 1);
  EXPECT_FALSE(second_bytes->empty());
  // The first file has its initialisation segment and the fragment the change closed, but no
  // duration was patched in.
  ASSERT_FALSE(first_bytes->empty());
  EXPECT_EQ(mehd_value(*first_bytes), 0u);
}

TEST(RecordThread, DroppingTheSlotStopsAndJoinsTheRecordThread) {
  auto sink = std::make_unique<MemorySink>();
  auto bytes = sink->bytes;
  {
    SlotFixture f;
    f.slot.start(std::move(sink), {});
    for (std::uint32_t i = 0; i < 500; ++i) f.frame(i * 40, i % 25 == 0);
  }
  // The thread has ended and dropped its sink; what it had not recorded yet is left, and the
  // file is not finished.
  EXPECT_EQ(bytes.use_count(), 1);
  if (!bytes->empty()) {
    EXPECT_EQ(mehd_value(*bytes), 0u);
  }
}

TEST(RecordThread, WaitReadyWaitsForTheEncoder) {
  base::VirtualClock clock;
  std::atomic<bool> built = false;
  std::uint64_t fed = 0;
  Slot slot(clock, [&] {
    std::this_thread::sleep_for(100ms);  // a slow encoder start
    built = true;
    return std::make_unique<FakeAac>(&fed);
  });
  EXPECT_FALSE(slot.wait_ready());  // nothing is recording
  slot.start(std::make_unique<MemorySink>(), {});
  EXPECT_TRUE(slot.wait_ready());
  EXPECT_TRUE(built);
  EXPECT_TRUE(slot.wait_ready());  // and again, at once
  auto out = slot.stop();
  ASSERT_TRUE(out && *out);

  // A record thread that fails before it is ready answers both waits.
  Slot failing(clock, []() -> std::unique_ptr<AacEncode> { throw std::runtime_error("no encoder"); });
  failing.start(std::make_unique<MemorySink>(), {});
  EXPECT_FALSE(failing.wait_ready());
  auto gone = failing.stop();
  ASSERT_TRUE(gone);
  ASSERT_FALSE(*gone);
  EXPECT_EQ(gone->error().message(), "the recording thread is gone");
}

TEST(RecordThread, SetPausedNeverWaitsForRoomInTheQueue) {
  SlotFixture f(false);
  auto sink = std::make_unique<GateSink>();
  auto gate = sink->gate;
  f.slot.start(std::move(sink), {});
  f.frame(0, true);
  gate->wait_entered(1);  // the thread waits in the write of the initialisation segment
  for (std::uint32_t i = 1; i <= record_queue_capacity + 1; ++i) f.frame(i * 40, false);  // the last is dropped
  // With the queue full and the sink stuck, a pause neither waits nor keeps the slot's lock.
  auto paused = std::async(std::launch::async, [&] { f.slot.set_paused(true); });
  bool returned = paused.wait_for(60s) == std::future_status::ready;
  gate->let_go();
  paused.get();
  EXPECT_TRUE(returned);
  f.frame(30'000, true);  // the video path goes on; paused (or dropped), it is not recorded
  auto out = f.slot.stop();
  ASSERT_TRUE(out && *out && **out);
  // Every frame queued before the pause, the last one at its usual length.
  EXPECT_EQ(mehd_value(gate->bytes), 601u * 40);
}

TEST(RecordThread, OverflowDropsVideoUntilTheNextKeyframeAndCountsTheDrops) {
  LogCapture log;
  SlotFixture f(false);
  auto sink = std::make_unique<GateSink>();
  auto gate = sink->gate;
  f.slot.start(std::move(sink), {});
  // Frames a second apart: from the second frame on, each one closes a fragment, one write.
  f.frame(0, true, 0);
  gate->wait_entered(1);
  for (unsigned i = 1; i <= 610; ++i) f.frame(i * 1000, false, i);  // 601 on are dropped
  gate->let_go();
  gate->wait_entered(1 + 600);  // frame 600 was taken: the queue is empty again
  for (unsigned i = 611; i <= 615; ++i) f.frame(i * 1000, false, i);  // room, but no keyframe yet
  f.frame(616'000, true, 616);
  for (unsigned i = 617; i <= 620; ++i) f.frame(i * 1000, false, i);
  auto out = f.slot.stop();
  ASSERT_TRUE(out && *out && **out);

  std::vector<unsigned> numbers;
  for (const auto& s : recorded_slices(gate->bytes)) {
    numbers.push_back(s.number);
    EXPECT_EQ(s.idr, s.number == 0 || s.number == 616) << s.number;
  }
  std::vector<unsigned> expected;
  for (unsigned i = 0; i <= 600; ++i) expected.push_back(i);
  for (unsigned i = 616; i <= 620; ++i) expected.push_back(i);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(count_lines(log, "video dropped until the next keyframe"), 1u);
  EXPECT_EQ(count_lines(log, "[record] recording ended with 15 frames and packets dropped"), 1u);
}
