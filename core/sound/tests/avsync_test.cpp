#include "core/sound/avsync.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using core::audio::AvSync;
using namespace std::chrono_literals;

namespace {

struct SyncRig {
  base::VirtualClock clock;
  AvSync sync;
  // Sound heard now whose capture time is `behind` ms before the picture shown just now.
  std::uint32_t report(std::int32_t behind) {
    sync.video_shown(100000, clock.now());
    return sync.sound_heard(static_cast<std::uint32_t>(100000 - behind), clock.now());
  }
};

}  // namespace

TEST(AvSync, NothingBeforeTheFirstPicture) {
  SyncRig r;
  EXPECT_EQ(r.sync.sound_heard(5000, r.clock.now()), 0u);
  EXPECT_EQ(r.sync.hold_ms(), 0);
}

TEST(AvSync, FirstUsableReportSetsTheHoldAtOnce) {
  SyncRig r;
  EXPECT_EQ(r.report(100), 0u);  // sound 100 ms behind: the pictures wait
  EXPECT_EQ(r.sync.hold_ms(), -100);
  EXPECT_EQ(r.sync.video_shown(1, r.clock.now()), 100u);
}

TEST(AvSync, SteadilyAheadHoldsTheSound) {
  SyncRig r;
  for (int i = 0; i < 30; ++i) {
    r.report(-80 + r.sync.hold_ms());  // holding the sound moves what is heard
    r.clock.advance(100ms);
  }
  EXPECT_EQ(r.sync.hold_ms(), 80);
  EXPECT_EQ(r.report(0), 80u);
  EXPECT_EQ(r.sync.video_shown(1, r.clock.now()), 0u);
}

TEST(AvSync, ReportsThatAreTooOldOrTooFarAreIgnored) {
  struct Case {
    std::chrono::milliseconds picture_age;
    std::int32_t behind;
    std::int32_t hold;
  };
  const Case cases[] = {{2500ms, 100, 0}, {2000ms, 100, -100}, {0ms, 5001, 0}, {0ms, 5000, -300},
                        {0ms, -5000, 500}, {0ms, 40, 0}, {0ms, -40, 0}, {0ms, 41, -41}};
  for (auto c : cases) {
    SyncRig r;
    r.sync.video_shown(100000, r.clock.now());
    r.clock.advance(c.picture_age);
    // The picture has aged: its capture time moved on with it.
    const auto heard = static_cast<std::uint32_t>(100000 + c.picture_age.count() - c.behind);
    r.sync.sound_heard(heard, r.clock.now());
    EXPECT_EQ(r.sync.hold_ms(), c.hold) << c.picture_age.count() << " ms old, " << c.behind << " behind";
  }
}

TEST(AvSync, AdjustsAtMostEveryTwoSecondsWithinBounds) {
  SyncRig r;
  r.report(-200);
  EXPECT_EQ(r.sync.hold_ms(), 200);
  r.clock.advance(1s);
  r.report(-200);
  EXPECT_EQ(r.sync.hold_ms(), 200);  // too soon
  r.clock.advance(1s);
  r.report(-200);  // the average restarted after the change: -200 again
  EXPECT_EQ(r.sync.hold_ms(), 400);
  r.clock.advance(2s);
  r.report(-4000);
  EXPECT_EQ(r.sync.hold_ms(), 500);
  for (int i = 0; i < 5; ++i) {
    r.clock.advance(2s);
    r.report(4000);
  }
  EXPECT_EQ(r.sync.hold_ms(), -300);
}

TEST(AvSync, StatusLineAtMostEveryTenSeconds) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  auto old = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("t", sink));
  SyncRig quiet;
  quiet.report(30);
  SyncRig r;
  r.report(-80);
  r.clock.advance(5s);
  r.report(500);
  r.clock.advance(5s);
  r.report(0);
  spdlog::set_default_logger(old);
  EXPECT_EQ(out.str(),
            "[sync] sound 30 ms behind the picture; holding nothing\n"
            "[sync] sound 80 ms ahead of the picture; holding the sound 80 ms\n"
            "[sync] sound 0 ms behind the picture; holding the picture 300 ms\n");
}
