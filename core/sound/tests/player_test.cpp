#include "core/sound/player.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/sound/adpcm.hpp"
#include "testing/threads.hpp"

namespace audio = core::audio;
using namespace std::chrono_literals;

namespace {

// A packet of `frames` frames at a constant level.
audio::Packet level_packet(std::uint32_t rate, std::uint16_t channels, std::size_t frames, std::int16_t level) {
  std::vector<std::int16_t> pcm(frames * channels, level);
  audio::StepState st{};
  return {rate, channels, audio::encode_from(pcm, channels, st)};
}

audio::Packet packet20(std::int16_t level = 1000) { return level_packet(48000, 2, 960, level); }

// A player at 48000 Hz stereo without a device: its state is driven by calling fill directly.
struct Rig {
  base::VirtualClock clock;
  audio::Player player;

  Rig()
      : player(*audio::Player::start_with([this]() -> base::Result<audio::OpenedOutput> {
          return audio::OpenedOutput{audio::AnyStream{}, audio::make_playback(48000, 2, &clock)};
        })) {}

  audio::PlaybackLock& pb() { return *player.playback(); }
  std::size_t queued_ms() {
    auto l = pb().lock();
    return l->queued_frames() / 48;
  }
  std::uint32_t target() { return pb().lock()->target_ms; }
  bool refilling() { return pb().lock()->refilling; }
  // One device callback of `frames` stereo frames, 32-bit float.
  std::vector<float> fill(std::size_t frames, audio::Duration delay = {}) {
    std::vector<float> out(frames * 2);
    audio::fill<float>(pb(), std::span<float>(out), delay);
    return out;
  }
  // Pushes packets of 20 ms at 20 ms intervals.
  void steady(int packets, std::int16_t level = 1000) {
    for (int i = 0; i < packets; ++i) {
      clock.advance(20ms);
      player.push_inner(packet20(level));
    }
  }
};

}  // namespace

TEST(Player, AcceptsOnlySupportedPackets) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::optional<std::uint32_t> duration;
  };
  const Case cases[] = {
      {8000, 1, 160, 20},   {192000, 2, 3840, 20}, {7999, 1, 160, std::nullopt}, {192001, 1, 160, std::nullopt},
      {48000, 0, 960, std::nullopt}, {48000, 3, 960, std::nullopt}, {8000, 1, 8192, 1024},
      {8000, 1, 8193, std::nullopt}, {44100, 1, 882, 20},
  };
  for (auto c : cases) {
    Rig rig;
    const std::uint16_t enc_ch = c.channels == 0 || c.channels > 2 ? 1 : c.channels;
    auto p = level_packet(c.rate, enc_ch, c.frames, 500);
    p.channels = c.channels;
    EXPECT_EQ(rig.player.push_inner(p), c.duration) << c.rate << " Hz " << c.channels << " ch " << c.frames;
  }
  // An unreadable payload adds nothing but counts as an arrival.
  Rig rig;
  EXPECT_EQ(rig.player.push_inner(audio::Packet{48000, 2, {1, 2, 3}}), 0u);
  EXPECT_EQ(rig.queued_ms(), 0u);
  rig.clock.advance(150ms);
  rig.player.push_inner(packet20());
  EXPECT_EQ(rig.target(), 170u);
}

TEST(Player, JitterTargetFollowsGapsAndDecays) {
  Rig rig;
  rig.player.push_inner(packet20());
  EXPECT_EQ(rig.target(), 60u);
  EXPECT_EQ(rig.pb().lock()->jitter_ms, 0.0f);
  rig.steady(10);
  EXPECT_EQ(rig.target(), 60u);
  rig.clock.advance(150ms);
  rig.player.push_inner(packet20());
  EXPECT_EQ(rig.target(), 170u);
  rig.steady(250);  // 5 s at 2 ms per second
  EXPECT_EQ(rig.target(), 160u);
  rig.clock.advance(400ms);
  rig.player.push_inner(packet20());
  EXPECT_EQ(rig.target(), 300u);
}

TEST(Player, TrimsDeepQueueWithCrossFade) {
  Rig rig;
  rig.steady(3, 16384);  // 60 ms of +0.5
  rig.fill(0);           // an empty callback: the queue is deep enough, output starts
  ASSERT_FALSE(rig.refilling());
  rig.steady(4, -16384);  // 140 ms in all: left alone
  EXPECT_EQ(rig.queued_ms(), 140u);
  rig.steady(1, -16384);  // 160 ms: cut to 60
  EXPECT_EQ(rig.queued_ms(), 60u);
  auto l = rig.pb().lock();
  const auto& q = l->queue;
  ASSERT_EQ(q.size(), 2880u * 2);
  // The first kept frames fade in from what would have played next (+0.5) to the kept -0.5.
  const float w1 = 1.0f / 241.0f;
  EXPECT_NEAR(q[0], -0.5f * w1 + 0.5f * (1 - w1), 1e-5);
  EXPECT_NEAR(q[1], q[0], 1e-6);
  EXPECT_NEAR(q[2 * 119], -0.5f * (120.0f / 241) + 0.5f * (121.0f / 241), 1e-5);
  EXPECT_NEAR(q[2 * 239], -0.5f * (240.0f / 241) + 0.5f * (1.0f / 241), 1e-5);
  EXPECT_FLOAT_EQ(q[2 * 240], -0.5f);
}

TEST(Player, CapsTheQueueEvenWhileRefilling) {
  Rig rig;
  rig.steady(20);
  EXPECT_TRUE(rig.refilling());
  EXPECT_EQ(rig.queued_ms(), 250u);
  rig.player.set_sync_delay(200);  // depth 260: cap 440 ms
  rig.steady(30);
  EXPECT_EQ(rig.queued_ms(), 440u);
}

TEST(Player, StampedPushTellsTheCaptureTimeHeardNow) {
  Rig rig;
  EXPECT_EQ(rig.player.push_stamped(packet20(), 1000), std::nullopt);  // before output starts
  rig.steady(2);
  rig.fill(480, 10ms);  // 10 ms buffer, 10 ms device delay: 20 ms in flight
  ASSERT_FALSE(rig.refilling());
  EXPECT_EQ(rig.queued_ms(), 50u);
  // 1000 + 20 (packet) - 70 (queued) - 20 (in flight)
  EXPECT_EQ(rig.player.push_stamped(packet20(), 1000), 930u);
  EXPECT_EQ(rig.player.push_stamped(packet20(), 5), static_cast<std::uint32_t>(5 + 20 - 90 - 20));
  rig.player.set_sync_delay(100);
  EXPECT_EQ(rig.player.push_stamped(packet20(), 1000), std::nullopt);
}

TEST(Player, SyncDelayAndVolume) {
  Rig rig;
  rig.steady(3);
  rig.fill(0);
  ASSERT_FALSE(rig.refilling());
  rig.player.set_sync_delay(50);
  EXPECT_TRUE(rig.refilling());
  rig.fill(0);
  EXPECT_TRUE(rig.refilling());  // 60 ms queued, 110 needed
  rig.steady(3);
  rig.fill(0);
  EXPECT_FALSE(rig.refilling());
  rig.player.set_sync_delay(10);
  EXPECT_FALSE(rig.refilling());

  rig.player.set_volume(1.7f);
  EXPECT_EQ(rig.pb().lock()->volume, 1.0f);
  rig.player.set_volume(-0.2f);
  EXPECT_EQ(rig.pb().lock()->volume, 0.0f);
  rig.player.set_volume(0.4f);
  EXPECT_EQ(rig.pb().lock()->volume, 0.4f);
}

TEST(Player, OpenerErrorsPassThrough) {
  auto p = audio::Player::start_with([]() -> base::Result<audio::OpenedOutput> { return base::fail("no output device"); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "no output device");
  EXPECT_EQ(tl_test::threads_named_settled("tessaline-audio", 0), 0u);  // the failed start's thread ended
}

TEST(Player, DroppingThePlayerStopsAndJoinsItsThread) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> opener_alive = captured;
  {
    auto p = audio::Player::start_with([captured = std::move(captured)]() -> base::Result<audio::OpenedOutput> {
      return audio::OpenedOutput{audio::AnyStream{}, audio::make_playback(48000, 2)};
    });
    ASSERT_TRUE(p);
    EXPECT_EQ(tl_test::threads_named("tessaline-audio"), 1u);
    audio::Player moved = std::move(*p);  // the thread moves with the player
    EXPECT_EQ(tl_test::threads_named("tessaline-audio"), 1u);
    EXPECT_FALSE(opener_alive.expired());
  }
  // The thread was blocked waiting for the stop: the drop woke it and waited for its end,
  // and what it held went with it before the drop returned.
  EXPECT_TRUE(opener_alive.expired());
  EXPECT_EQ(tl_test::threads_named_settled("tessaline-audio", 0), 0u);
}

namespace {

// Plays one frame of (a, b) at `volume` through fill for format S.
template <typename S>
std::pair<S, S> one_frame(float a, float b, float volume = 1.0f) {
  auto pb = audio::make_playback(48000, 2);
  {
    auto l = pb->lock();
    l->queue = {a, b};
    l->refilling = false;
    l->volume = volume;
  }
  std::vector<S> out(2);
  audio::fill<S>(*pb, std::span<S>(out), {});
  return {out[0], out[1]};
}

}  // namespace

TEST(Fill, EveryOutputFormat) {
  EXPECT_EQ(one_frame<float>(1.0f, -1.0f), std::make_pair(1.0f, -1.0f));
  EXPECT_EQ(one_frame<float>(3.0f, 0.5f, 0.5f), std::make_pair(1.0f, 0.25f));
  EXPECT_EQ(one_frame<double>(0.5f, -1.0f), std::make_pair(0.5, -1.0));
  EXPECT_EQ(one_frame<std::int8_t>(1.0f, -1.0f), std::make_pair(std::int8_t{127}, std::int8_t{-128}));
  EXPECT_EQ(one_frame<std::int8_t>(0.5f, -0.999f), std::make_pair(std::int8_t{64}, std::int8_t{-127}));
  EXPECT_EQ(one_frame<std::uint8_t>(1.0f, -1.0f), std::make_pair(std::uint8_t{255}, std::uint8_t{0}));
  EXPECT_EQ(one_frame<std::int16_t>(1.0f, -1.0f), std::make_pair(std::int16_t{32767}, std::int16_t{-32768}));
  EXPECT_EQ(one_frame<std::int16_t>(0.5f, -0.25f), std::make_pair(std::int16_t{16384}, std::int16_t{-8192}));
  EXPECT_EQ(one_frame<std::uint16_t>(1.0f, -1.0f), std::make_pair(std::uint16_t{65535}, std::uint16_t{0}));
  EXPECT_EQ(one_frame<std::uint16_t>(0.5f, 0.0f), std::make_pair(std::uint16_t{49152}, std::uint16_t{32768}));
  auto i24 = one_frame<audio::Int24>(1.0f, -1.0f);
  EXPECT_EQ(i24.first.value, 8388607);
  EXPECT_EQ(i24.second.value, -8388608);
  EXPECT_EQ(one_frame<audio::Int24>(0.5f, 0.0f).first.value, 4194304);
  EXPECT_EQ(one_frame<std::int32_t>(1.0f, -1.0f), std::make_pair(std::int32_t{2147483647}, std::int32_t{-2147483647 - 1}));
  EXPECT_EQ(one_frame<std::int32_t>(0.5f, 0.0f).first, 1073741824);
}

TEST(Fill, RefillStartsAtTargetDepthWithFadeIn) {
  auto pb = audio::make_playback(48000, 2);
  {
    auto l = pb->lock();
    l->queue.assign(5758, 0.5f);
  }
  std::vector<float> out(960);
  audio::fill<float>(*pb, std::span<float>(out), {});
  EXPECT_TRUE(pb->lock()->refilling);
  EXPECT_EQ(out[0], 0.0f);
  pb->lock()->queue.assign(5760, 0.5f);
  audio::fill<float>(*pb, std::span<float>(out), {});
  EXPECT_FALSE(pb->lock()->refilling);
  EXPECT_NEAR(out[0], 0.5f / 240, 1e-7);
  EXPECT_NEAR(out[1], 0.5f / 240, 1e-7);
  EXPECT_FLOAT_EQ(out[2 * 100], 0.5f * 101 / 240);
  EXPECT_FLOAT_EQ(out[2 * 239], 0.5f);
  EXPECT_FLOAT_EQ(out[2 * 300], 0.5f);
}

TEST(Fill, UnderrunDecaysFromTheLastFrame) {
  auto pb = audio::make_playback(48000, 2);
  {
    auto l = pb->lock();
    l->queue = {0.8f, -0.6f, 0.4f, -0.2f};
    l->refilling = false;
  }
  std::vector<float> out(2 * 250);
  audio::fill<float>(*pb, std::span<float>(out), {});
  const float decay = std::exp(-4.6f / 240.0f);
  EXPECT_FLOAT_EQ(out[2], 0.4f);
  EXPECT_FLOAT_EQ(out[4], 0.4f * decay);
  EXPECT_FLOAT_EQ(out[5], -0.2f * decay);
  EXPECT_NEAR(out[2 * 241], 0.4f * std::pow(decay, 240.0f), 1e-6);
  EXPECT_LT(std::abs(out[2 * 241]), 0.4f * 0.011f);  // about -40 dB after 5 ms
  EXPECT_TRUE(pb->lock()->refilling);
}

TEST(Fill, StopFlagSilencesAtTheNextCallback) {
  auto pb = audio::make_playback(8000, 1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto l = pb->lock();
    l->stop_flag = flag;
    l->queue.assign(8000, 0.5f);
    l->refilling = false;
  }
  std::vector<float> out(4);
  audio::fill<float>(*pb, std::span<float>(out), {});
  EXPECT_EQ(out[3], 0.5f);
  flag->store(true);
  audio::fill<float>(*pb, std::span<float>(out), {});
  EXPECT_TRUE(pb->lock()->queue.empty());
  EXPECT_LT(out[0], 0.5f);
  EXPECT_LT(out[3], out[0]);
}

TEST(Fill, TimingOfCallbacks) {
  base::VirtualClock clock;
  auto pb = audio::make_playback(48000, 2, &clock);
  std::vector<float> out(2 * 480);
  audio::fill<float>(*pb, std::span<float>(out), 5ms);
  {
    auto l = pb->lock();
    EXPECT_EQ(l->output_latency, 15ms);
    EXPECT_EQ(l->heard_until, clock.now() + 15ms);
    EXPECT_EQ(l->callback_period, 10ms);
  }
  // A long buffer raises the estimate; it never goes above one second.
  pb->lock()->note_callback(clock.now() + 10ms, 3s);
  EXPECT_EQ(pb->lock()->callback_period, 1s);
  // It forgets at half the rate of real time, down to the current buffer length.
  pb->lock()->note_callback(clock.now() + 410ms, 10ms);
  EXPECT_EQ(pb->lock()->callback_period, 800ms);
}
