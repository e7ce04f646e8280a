// The session loop's stream and video control messages, through the kit's handlers and the
// dispatcher, on a session state of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/host/video/screen_fit.hpp"
#include "core/host/video/video_kit.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

using proto::StreamSettings;
using proto::ViewerMsg;

namespace {

struct Session {
  asio::io_context io;
  core::host::VideoPart part;
  core::host::Handlers h = core::host::default_handlers();
  core::host::SessionState s;

  static core::host::SessionState make_state(proto::Permissions p) {
    auto [out, inbox] = core::outbox::outbox<proto::HostMsg>();
    return core::host::SessionState{
        .permissions = p, .out = std::move(out), .capture = std::make_shared<core::host::CaptureShared>()};
  }

  explicit Session(proto::Permissions p = {}) : s(make_state(p)) { part.handlers(h); }
  void say(ViewerMsg m) {
    const auto step = tl_test::run(io, core::host::dispatch(s, h, std::move(m)));
    EXPECT_FALSE(step);
  }
};

TEST(VideoMessages, StreamIsClampedIntoTheSettingsAndTheRequestedBitrate) {
  struct Row {
    StreamSettings asked, stored;
  };
  for (const auto& row : {Row{{100, 200, 1}, {360, 60, 300}}, Row{{5000, 0, 400000}, {4320, 5, 320000}},
                          Row{{720, 24, 2500}, {720, 24, 2500}}}) {
    Session t;
    t.say(ViewerMsg::Stream{row.asked});
    EXPECT_EQ(*t.s.capture->settings.lock(), row.stored);
    EXPECT_EQ(t.s.cells->requested_bitrate.load(), row.stored.bitrate_kbps);
  }
}

TEST(VideoMessages, LossSetsTheRatioAndAccumulatesForRateControl) {
  struct Row {
    std::uint16_t permille, frames;
    float ratio;
  };
  for (const auto& row : {Row{0, 0, 0.1f}, Row{0, 1, 0.2f}, Row{100, 0, 0.4f}, Row{1000, 5, 0.5f}}) {
    Session t;
    t.say(ViewerMsg::VideoLoss{row.permille, row.frames});
    EXPECT_FLOAT_EQ(t.s.cells->fec_ratio.load(), row.ratio) << row.permille << " " << row.frames;
  }
  // Several reports in one period keep the worst permille and add their frames.
  Session t;
  t.say(ViewerMsg::VideoLoss{30, 2});
  t.say(ViewerMsg::VideoLoss{10, 3});
  EXPECT_EQ(t.s.capture->loss_permille.load(), 30u);
  EXPECT_EQ(t.s.capture->lost_frames.load(), 5u);
}

TEST(VideoMessages, OnlyTheFirstDatagramVideoAsksAKeyframe) {
  Session t;
  t.s.capture->keyframe = false;
  t.say(ViewerMsg::DatagramVideo{});
  EXPECT_TRUE(t.s.capture->datagram_video.load());
  EXPECT_TRUE(t.s.capture->keyframe.exchange(false));
  t.say(ViewerMsg::DatagramVideo{});
  EXPECT_FALSE(t.s.capture->keyframe.load());
  t.say(ViewerMsg::RequestKeyframe{});
  EXPECT_TRUE(t.s.capture->keyframe.load());
}

TEST(VideoMessages, FlagsAndCellsTakeTheirValues) {
  Session t;
  t.say(ViewerMsg::ShowCursor{false});
  t.say(ViewerMsg::LocalCursor{});
  t.say(ViewerMsg::AutoFps{true});
  t.say(ViewerMsg::VideoCodecs{true});
  t.say(ViewerMsg::AutoSize{true});
  t.say(ViewerMsg::SelectDisplay{-1920, 40});
  auto& c = *t.s.capture;
  EXPECT_FALSE(c.show_cursor.load());
  EXPECT_TRUE(c.local_cursor.load());
  EXPECT_TRUE(t.s.cells->auto_fps.load());
  EXPECT_TRUE(c.hevc.load());
  EXPECT_TRUE(c.auto_size.load());
  EXPECT_EQ(*c.display.lock(), std::optional(std::pair(-1920, 40)));

  // DecodeStats changes only the decoder queue.
  const auto settings = *c.settings.lock();
  t.say(ViewerMsg::DecodeStats{7, 30, 12});
  EXPECT_EQ(t.s.cells->decode_queue.load(), 7u);
  EXPECT_EQ(*c.settings.lock(), settings);
  EXPECT_EQ(t.s.cells->requested_bitrate.load(), 4500u);
}

TEST(VideoMessages, AnAckLowersTheSmallestRoundTrip) {
  Session t;
  t.say(ViewerMsg::VideoAck{core::host::capture_shared::now_ms()});
  EXPECT_TRUE(t.s.capture->acked.load());
  EXPECT_LT(t.s.capture->min_ack_rtt.load(), core::host::kNoAckRtt);
}

TEST(VideoMessages, FitScreenMakesNoFitAndUndoesNothingWithoutOne) {
  for (const bool control : {false, true}) {
    Session t(proto::Permissions{.control = control});
    t.say(ViewerMsg::FitScreen{0});
    t.say(ViewerMsg::FitScreen{1080});
    EXPECT_FALSE(t.s.capture->display_changed.load());
    EXPECT_FALSE(*t.s.capture->display.lock());
    EXPECT_FALSE(core::host::screen_fit::ACTIVE.load());
  }
}

// A session's task aborted mid-run drops its capture thread without the session's end, which
// sets the capture record's stop flag; the drop stops the loop all the same and the join returns.
TEST(CaptureThread, DroppedWithoutTheSessionsEndStopsAndJoins) {
  using namespace std::chrono_literals;
  LogCapture log;  // first in, last out: the capture thread logs until it is joined
  auto capture = std::make_shared<core::host::CaptureShared>();
  auto lanes = std::make_shared<core::outbox::detail::Lanes<proto::HostMsg>>();
  core::host::capture_loop::CaptureHooks hooks;
  std::atomic<int> opens = 0;
  hooks.open = [&opens](const capture::CaptureOptions&) {
    ++opens;
    return base::Result<std::unique_ptr<capture::CaptureSource>>(std::unexpected(base::Error("no screen")));
  };
  hooks.pause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
  auto started = core::host::start_capture(
      core::host::CaptureStart{core::outbox::LaneSender<proto::HostMsg>(lanes, 0), capture,
                               {core::outbox::LaneSender<proto::HostMsg>(lanes, 1), base::Channel<proto::HostMsg>(3)},
                               core::host::EventSender()},
      hooks);
  ASSERT_TRUE(started);
  base::Thread owner = started->take();
  while (opens.load() < 2) std::this_thread::sleep_for(1ms);  // the loop runs and retries

  std::atomic<bool> joined = false;
  base::Thread dropping("dropping", [&] {
    owner = base::Thread();
    joined = true;
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!joined && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(joined) << "the capture thread went on after its owner dropped it";
  EXPECT_TRUE(capture->stop.load());
  capture->stop = true;  // lets a loop that missed the request end, so that the test can end
}

}  // namespace
