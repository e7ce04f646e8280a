#include "core/host/video/rate.hpp"

#include <gtest/gtest.h>

#include <vector>

using core::host::RateController;
using core::host::RateDecision;
using core::host::RateInput;

namespace {

// A calm second: nothing lost, nothing late, the host idle.
RateInput calm(std::uint32_t max_kbps, std::uint32_t fps = 30) {
  RateInput in;
  in.max_kbps = max_kbps;
  in.fps = fps;
  in.busy_pct = 10;
  return in;
}

std::vector<std::uint32_t> kbps_over(RateController& c, const std::vector<RateInput>& inputs) {
  std::vector<std::uint32_t> out;
  for (const auto& in : inputs) out.push_back(c.step(in).kbps);
  return out;
}

}  // namespace

TEST(RateController, CalmStartJumpsToTheCeilingAfterTwoCleanSteps) {
  RateController c(1000, 30);
  auto in = calm(20000);
  in.pixels = 1280 * 720;  // caps the ceiling at 13 271 kbit/s at 30 fps
  EXPECT_EQ(c.step(in).kbps, 1000u);
  EXPECT_EQ(c.step(in).kbps, 13271u);
  EXPECT_EQ(c.step(in).kbps, 13271u);
}

TEST(RateController, AskedBelowTheFloorPinsFloorAndCeiling) {
  RateController c(4500, 30);
  auto in = calm(200);
  in.pixels = 3840 * 2160;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.step(in).kbps, 200u);
  in.delay_ms = 400;  // even a cut stays on the floor
  EXPECT_EQ(c.step(in).kbps, 200u);
}

TEST(RateController, SmallChangesWaitUnlessTheyLandOnABound) {
  {
    // A first loss with a loss floor of 900 at 1000 kbit/s would move by 100: not made.
    RateController c(1000, 30);
    c.loss_floor = 900;
    auto in = calm(8000);
    in.lost_frames = 1;
    EXPECT_EQ(c.step(in).kbps, 1000u);
  }
  {
    // Moving 100 up onto the ceiling is made.
    RateController c(1000, 30);
    auto in = calm(1100);
    c.step(in);
    EXPECT_EQ(c.step(in).kbps, 1100u);
  }
}

TEST(RateController, DelayCutsByItsWeight) {
  struct Case {
    std::uint32_t delay, want;
  } cases[] = {{100, 3400}, {300, 2800}, {80, 4000}};
  for (auto [delay, want] : cases) {
    RateController c(4000, 30);
    auto in = calm(8000);
    in.delay_ms = delay;
    EXPECT_EQ(c.step(in).kbps, want) << delay;
  }
}

TEST(RateController, FirstLossAfterQuietHalvesAndSetsTheLossFloor) {
  RateController c(4000, 30);
  auto in = calm(4000);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.step(in).kbps, 4000u);
  auto lost = in;
  lost.lost_frames = 2;
  c.good_kbps = 3000;  // below the rate, so the loss counts
  EXPECT_EQ(c.step(lost).kbps, 2000u);
  EXPECT_EQ(c.loss_floor, 2000u);
  EXPECT_TRUE(c.in_loss);

  // A loss within five steps of the previous one always counts, clears good_kbps, cuts by 70 %
  // and forgets the loss floor.
  c.good_kbps = 100000;
  EXPECT_EQ(c.step(lost).kbps, 1400u);
  EXPECT_EQ(c.good_kbps, 0u);
  EXPECT_FALSE(c.loss_floor);
}

TEST(RateController, LossBelowTheGoodRateIsNotACut) {
  RateController c(4000, 30);
  auto in = calm(4000);
  for (int i = 0; i < 6; ++i) c.step(in);
  EXPECT_EQ(c.good_kbps, 4000u);
  auto lost = in;
  lost.lost_frames = 1;
  lost.sent_kbps = 3500;  // min(sent, rate) is not above good_kbps
  EXPECT_EQ(c.step(lost).kbps, 4000u);
  EXPECT_FALSE(c.in_trouble);
}

TEST(RateController, ClimbsBackTowardTheTroubleRateAndProbesAboveIt) {
  RateController c(4000, 30);
  auto in = calm(8000);
  auto late = in;
  late.delay_ms = 100;
  EXPECT_EQ(c.step(late).kbps, 3400u);
  EXPECT_EQ(c.trouble_rate, 4000u);
  std::vector<RateInput> quiet(20, in);
  auto got = kbps_over(c, quiet);
  // clean 1: hold; 2, 3: halve the distance (at least 180); then hold until the tenth clean
  // step probes 400 above the trouble rate; the next probe comes ten steps later.
  std::vector<std::uint32_t> want = {3400, 3700, 3880, 3880, 3880, 3880, 3880, 3880, 3880, 4140,
                                     4320, 4320, 4320, 4320, 4320, 4320, 4320, 4320, 4320, 4580};
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.trouble_rate, 4840u);
  EXPECT_EQ(c.probe_growth, 1u);
  EXPECT_EQ(c.probe_level, 0u);
}

TEST(RateController, TroubleAfterAReachedProbeDoublesTheProbePeriod) {
  RateController c(4000, 30);
  auto in = calm(8000);
  auto late = in;
  late.delay_ms = 100;
  c.step(late);
  for (int i = 0; i < 10; ++i) c.step(in);
  ASSERT_TRUE(c.probe_reached);
  c.step(late);
  EXPECT_EQ(c.probe_level, 1u);
  EXPECT_FALSE(c.probe);
}

TEST(RateController, BusyHostLowersTheHeightThenTheFrameRate) {
  RateController c(4500, 30);
  RateInput in = calm(4500);
  in.auto_size = true;
  in.auto_fps = true;
  in.busy_pct = 90;
  in.pixels = 2560 * 1440;
  in.height = 1440;

  EXPECT_EQ(c.step(in).height_cap, std::nullopt);  // one busy second is not yet busy
  EXPECT_EQ(c.step(in).height_cap, 1080u);
  in.height = 1080;
  EXPECT_EQ(c.step(in).height_cap, 1080u);  // at most one level every second step
  EXPECT_EQ(c.step(in).height_cap, 720u);
  in.height = 720;
  EXPECT_EQ(c.step(in).height_cap, 720u);
  auto d = c.step(in);
  EXPECT_EQ(d.height_cap, 480u);
  EXPECT_EQ(d.fps, 30u);  // the host's load lowered the height, not the frame rate

  in.height = 480;
  std::vector<std::uint32_t> fps;
  for (int i = 0; i < 10; ++i) fps.push_back(c.step(in).fps);
  EXPECT_EQ(fps, (std::vector<std::uint32_t>{22, 22, 16, 16, 12, 12, 10, 10, 10, 10}));
  EXPECT_EQ(c.fps_cap, 10u);

  // Calm again: increases stay below the recorded cap until 60 clean steps clear it.
  in.busy_pct = 10;
  for (int i = 1; i < 60; ++i) ASSERT_EQ(c.step(in).fps, 10u) << i;
  d = c.step(in);
  EXPECT_EQ(d.fps, 15u);
  EXPECT_EQ(d.height_cap, std::nullopt);  // lifted after height_hold (60) clean steps
  EXPECT_TRUE(c.height_lifted);
}

TEST(RateController, DecoderQueueLowersTheFrameRate) {
  RateController c(4500, 30);
  RateInput in = calm(4500);
  in.auto_fps = true;
  in.decode_queue = 5;
  EXPECT_EQ(c.step(in).fps, 22u);
  EXPECT_EQ(c.step(in).fps, 22u);
  EXPECT_EQ(c.step(in).fps, 16u);
}

TEST(RateController, WithoutAutoFpsTheAskedRateHolds) {
  RateController c(4500, 30);
  RateInput in = calm(4500, 24);
  in.decode_queue = 9;
  in.busy_pct = 99;
  in.stalls = 3;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.step(in).fps, 24u);
}

TEST(RateController, CutAtTheFloorLowersTheFrameRateWithAutoFps) {
  RateController c(300, 30);
  RateInput in = calm(4500);
  in.auto_fps = true;
  in.stalls = 1;
  EXPECT_EQ(c.step(in), (RateDecision{std::nullopt, 300, 22}));
}
