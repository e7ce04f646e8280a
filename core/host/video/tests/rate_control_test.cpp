#include "core/host/video/rate_control.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::AckFloor;
using proto::HostMsg;
namespace quic = core::quic;

namespace {

class StatsLink final : public core::host::VideoLink {
public:
  std::optional<std::size_t> max_datagram_size() const override { return 1200; }
  std::size_t datagram_send_space() const override { return datagram_send_buffer(); }
  std::size_t datagram_send_buffer() const override { return quic::TransportConfig{}.datagram_send_buffer; }
  bool closed() const override { return false; }
  base::Task<quic::DatagramOutcome> send_datagram(std::vector<std::uint8_t>) override {
    co_return quic::DatagramOutcome::sent;
  }
  quic::Stats stats() const override {
    quic::Stats s;
    s.rtt = rtt;
    return s;
  }
  std::chrono::nanoseconds rtt = 40ms;
};

struct RateTask : ::testing::Test {
  base::VirtualClock clock;
  asio::io_context io;
  std::shared_ptr<StatsLink> link = std::make_shared<StatsLink>();
  std::shared_ptr<core::host::CaptureShared> capture = std::make_shared<core::host::CaptureShared>(clock);
  std::shared_ptr<core::host::StreamCells> cells = std::make_shared<core::host::StreamCells>();
  std::shared_ptr<core::outbox::detail::Lanes<HostMsg>> lanes = std::make_shared<core::outbox::detail::Lanes<HostMsg>>();

  void start() {
    asio::co_spawn(io, core::host::control_rate(link, capture, cells, core::outbox::LaneSender<HostMsg>(lanes, 0), clock),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // One second on: the task's next tick.
  void tick() {
    clock.advance(1s);
    settle();
  }
  std::vector<HostMsg::Stats> stats() {
    std::vector<HostMsg::Stats> out;
    while (auto m = lanes->queues[0].try_recv())
      if (auto* s = m->get_if<HostMsg::Stats>()) out.push_back(*s);
    return out;
  }
};

}  // namespace

TEST(AckFloorTest, RiseShowsAsDelayUntilTheFloorFollows) {
  AckFloor f;
  base::Clock::Mono t{};
  for (int i = 0; i < 5; ++i, t += 1s) EXPECT_EQ(f.delay(40, t), 0u);
  EXPECT_EQ(f.delay(150, t), 110u);
  t += 1s;
  int settled_after = -1;
  for (int i = 1; i <= 25; ++i, t += 1s) {
    if (f.delay(150, t) == 0) {
      settled_after = i;
      break;
    }
  }
  EXPECT_GE(settled_after, 10);
  EXPECT_LE(settled_after, 20);
}

TEST(AckFloorTest, RttHighAboveTheMinimumPlusItsMargin) {
  struct Case {
    std::chrono::milliseconds current, minimum;
    bool high;
  } cases[] = {{130ms, 50ms, false}, {131ms, 50ms, true}, {200ms, 100ms, false}, {201ms, 100ms, true}, {80ms, 0ms, false}};
  for (auto [current, minimum, high] : cases)
    EXPECT_EQ(core::host::rtt_high(current, minimum), high) << current.count() << "/" << minimum.count();
}

TEST(AckFloorTest, HeightLines) {
  EXPECT_EQ(core::host::height_line(720), "[host] picture height at most 720 (host busy)");
  EXPECT_EQ(core::host::height_line(0), "[host] picture height as asked (host busy)");
}

TEST_F(RateTask, StepsOnceASecondAndAppliesTheDecision) {
  LogCapture log;
  cells->requested_bitrate = 20000;
  capture->pixels = 1280 * 720;
  capture->encoded_height = 720;
  capture->bytes_sent = 999'999;  // counted before the start: discarded
  start();
  EXPECT_EQ(capture->bytes_sent.load(), 0u);
  EXPECT_TRUE(stats().empty());  // no step on the first tick

  capture->bytes_sent = 125'000;  // 1000 kbit/s
  capture->stalls = 0;
  tick();
  auto s = stats();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].bitrate_kbps, 13271u);  // the ceiling for 1280x720 at 30 fps
  EXPECT_EQ(s[0].rtt_ms, 40u);
  EXPECT_EQ(capture->rtt_ms.load(), 40u);
  EXPECT_EQ(capture->settings.lock()->bitrate_kbps, 13271u);
  EXPECT_EQ(capture->fps_cap.load(), 30u);
  EXPECT_EQ(capture->bytes_sent.load(), 0u);
  EXPECT_TRUE(log.contains("[host] rate 20000 kbps 30 fps -> 13271 kbps 30 fps (rtt 40 ms)"));

  tick();  // nothing changed: still a Stats message
  EXPECT_EQ(stats().size(), 1u);
}

TEST_F(RateTask, CountersAreTakenEachSecond) {
  cells->requested_bitrate = 4000;
  capture->settings.lock()->bitrate_kbps = 4000;
  start();
  capture->video_acked(core::host::capture_shared::now_ms(clock));
  tick();
  EXPECT_EQ(capture->min_ack_rtt.load(), core::host::kNoAckRtt);
  capture->stalls = 2;
  capture->lost_frames = 3;
  capture->loss_permille = 50;
  cells->decode_queue = 7;
  tick();
  EXPECT_EQ(capture->stalls.load(), 0u);
  EXPECT_EQ(capture->lost_frames.load(), 0u);
  EXPECT_EQ(capture->loss_permille.load(), 0u);
  EXPECT_EQ(cells->decode_queue.load(), 0xFFFF'FFFFu);
  auto s = stats();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_LT(s[1].bitrate_kbps, 4000u);  // the losses cut the rate
  EXPECT_EQ(capture->settings.lock()->bitrate_kbps, s[1].bitrate_kbps);
}

TEST_F(RateTask, RisingRoundTripIsTrouble) {
  cells->requested_bitrate = 4000;
  start();
  tick();
  link->rtt = 131ms;  // minimum 40: high above 120
  tick();
  auto s = stats();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].bitrate_kbps, 4000u);
  EXPECT_EQ(s[1].bitrate_kbps, 3400u);
  EXPECT_EQ(s[1].rtt_ms, 131u);
}

TEST_F(RateTask, HeightLimitIsLoggedWhenItChanges) {
  LogCapture log;
  capture->auto_size = true;
  capture->encoded_height = 1440;
  capture->pixels = 2560 * 1440;
  start();
  // The stream's first seconds do not count, however busy.
  for (std::uint32_t i = 0; i < core::host::kBusySettleSeconds; ++i) {
    capture->busy_us = 990'000;
    tick();
  }
  EXPECT_EQ(capture->height_cap.load(), 0u);
  EXPECT_FALSE(log.contains("picture height"));
  for (int i = 0; i < 2; ++i) {
    capture->busy_us = 950'000;
    tick();
  }
  EXPECT_EQ(capture->height_cap.load(), 1080u);
  EXPECT_EQ(capture->effective_settings().max_height, 1080u);
  EXPECT_TRUE(log.contains("[host] picture height at most 1080 (host busy)"));
  capture->auto_size = false;
  tick();
  EXPECT_EQ(capture->height_cap.load(), 0u);
  EXPECT_TRUE(log.contains("[host] picture height as asked (host busy)"));
  std::size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.find("picture height") != std::string::npos;
  tick();
  std::size_t after = 0;
  for (const auto& l : log.lines()) after += l.find("picture height") != std::string::npos;
  EXPECT_EQ(after, lines);  // unchanged: no line
}
