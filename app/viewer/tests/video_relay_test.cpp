// The video road from the session's events to the page's pulls, on a virtual clock: the relay's
// and the pump's bounds with scripted frames, the keyframe-ask limiter, and the pull command's
// answers (records byte-exact, "stale", "ended", "idle", hand-over between pulls).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/viewer_rig.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/video_commands.hpp"
#include "app/viewer/video_relay.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using core::viewer::event::VideoFrame;
using tl_test::CommandClient;

constexpr std::uint64_t MiB = 1ull << 20;

VideoFrame make_frame(bool key, std::size_t size, std::uint32_t stamp = 0) {
  VideoFrame f;
  f.key = key;
  f.stamp = stamp;
  f.data.resize(size);
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 64); ++i) f.data[i] = static_cast<std::uint8_t>(stamp + i);
  return f;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A pull answer cut into its records.
struct Record {
  bool key = false;
  std::uint32_t stamp = 0;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
};
std::vector<Record> split_answer(const std::vector<std::uint8_t>& answer) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < answer.size()) {
    EXPECT_LE(at + 4, answer.size());
    const std::uint32_t len = le32(&answer[at]);
    EXPECT_GE(len, 9u);
    EXPECT_LE(at + 4 + len, answer.size());
    const std::uint8_t* r = &answer[at + 4];
    EXPECT_LE(r[0], 1u);
    out.push_back({r[0] == 1, le32(r + 1), le32(r + 5), std::vector<std::uint8_t>(r + 9, r + len)});
    at += 4 + len;
  }
  return out;
}

std::size_t keyframe_asks(const std::vector<proto::ViewerMsg>& sent) {
  std::size_t n = 0;
  for (const auto& m : sent) n += m.is<proto::ViewerMsg::RequestKeyframe>() ? 1 : 0;
  return n;
}

class VideoRoadTest : public tl_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    ASSERT_TRUE(app_.manage(state_));
  }
  void TearDown() override {
    state_->viewer.lock()->reset();
    state_->video_out.lock()->reset();
    road_.reset();
    poll();
  }

  void poll() {
    io_.restart();
    io_.poll();
  }

  // A new current session with video token `token`, its road's relay on the test's executor
  // and, with `running`, a session handle on the bench.
  void open_session(std::uint32_t token, bool running = true) {
    const auto n = state_->next_attempt();
    *state_->video_out.lock() = app::VideoOut{token, n};
    road_.emplace(app::open_video_road(*state_, io_.get_executor(), n, token));
    if (running) state_->viewer.lock()->emplace(bench_.handle());
    (void)bench_.sent();
  }
  void send(VideoFrame f) {
    ASSERT_TRUE(road_->session_events.try_send(std::move(f)));
    poll();
  }
  // The pump's side: hands every frame waiting for the pump to the video branch.
  std::size_t pump_all() {
    std::size_t n = 0;
    while (auto e = road_->pump_events.try_recv()) {
      if (auto* f = std::get_if<VideoFrame>(&*e)) {
        app::pump_video_frame(*state_, *road_->pump, std::move(*f));
        ++n;
      }
    }
    return n;
  }
  // The records now waiting in the pull queue, taken out.
  std::vector<Record> take_queued() {
    std::vector<Record> out;
    auto out_slot = state_->video_out.lock();
    while (auto r = (*out_slot)->queue->records.try_recv()) {
      const auto& b = r->bytes;
      EXPECT_GE(b.size(), 9u);
      out.push_back({b[0] == 1, le32(&b[1]), le32(&b[5]), std::vector<std::uint8_t>(b.begin() + 9, b.end())});
      (*out_slot)->waiting_bytes->fetch_sub(b.size());
    }
    return out;
  }

  CommandClient::Sent pull(std::uint32_t token, std::uint64_t seq) {
    auto sent = CommandClient::make("viewer_video_pull", json{{"token", token}, {"seq", seq}});
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    poll();
    return sent;
  }
  tl_test::CommandAnswer call(const std::string& name, json args) {
    auto sent = CommandClient::make(name, std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    poll();
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  static std::optional<tl_test::CommandAnswer> answer(const CommandClient::Sent& s) {
    return CommandClient::answer_of(s);
  }

  base::VirtualClock clock_;
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"video-road-test"}};
  std::shared_ptr<app::AppState> state_;
  viewer_rig::Session bench_{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  std::optional<app::VideoRoad> road_;
  const std::span<const app::dispatch::Command> groups_[2] = {app::video_commands(), app::connect_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(VideoRoadTest, RelayBoundsFramesInFlight) {
  open_session(1);
  send(make_frame(true, 100));
  for (int i = 1; i < 60; ++i) send(make_frame(false, 100));
  EXPECT_EQ(road_->pump_events.size(), 60u);
  EXPECT_EQ(road_->flight->frames_in_flight.load(), 60u);
  EXPECT_EQ(road_->flight->bytes_in_flight.load(), 6000u);

  // Over the bound a keyframe goes too, and the relay asks nothing for it.
  send(make_frame(true, 100));
  EXPECT_EQ(road_->pump_events.size(), 60u);
  EXPECT_EQ(keyframe_asks(bench_.sent()), 0u);

  // Room again: frames up to the next keyframe still go, each asking (at most one per 500 ms).
  ASSERT_EQ(pump_all(), 60u);
  (void)bench_.sent();
  clock_.advance(500ms);
  send(make_frame(false, 100));
  send(make_frame(false, 100));
  EXPECT_EQ(road_->pump_events.size(), 0u);
  EXPECT_EQ(keyframe_asks(bench_.sent()), 1u);
  send(make_frame(true, 100));
  send(make_frame(false, 100));
  EXPECT_EQ(road_->pump_events.size(), 2u);
  EXPECT_EQ(road_->flight->frames_in_flight.load(), 2u);
  EXPECT_EQ(road_->video_backlog->load(), 0u);
}

TEST_F(VideoRoadTest, RelayByteBoundAppliesOnlyBehindAnotherFrame) {
  open_session(1, false);
  send(make_frame(true, 65 * MiB));
  EXPECT_EQ(road_->pump_events.size(), 1u) << "alone, a frame above the bound passes";
  send(make_frame(true, 1));
  EXPECT_EQ(road_->pump_events.size(), 1u) << "behind 65 MiB, one more byte is over";
  ASSERT_EQ(pump_all(), 1u);
  send(make_frame(true, 40 * MiB));
  send(make_frame(true, 24 * MiB));
  EXPECT_EQ(road_->pump_events.size(), 2u) << "64 MiB in flight is within the bound";
  send(make_frame(true, 1));
  EXPECT_EQ(road_->pump_events.size(), 2u);
}

TEST_F(VideoRoadTest, RelayEndsWithTheSessionsChannelAfterForwardingEverything) {
  open_session(1, false);
  ASSERT_TRUE(road_->session_events.try_send(make_frame(true, 10)));
  ASSERT_TRUE(road_->session_events.try_send(core::viewer::event::Closed{"host_left"}));
  road_->session_events.close();
  poll();
  EXPECT_EQ(road_->pump_events.size(), 2u);
  EXPECT_TRUE(road_->pump_events.closed());
}

TEST_F(VideoRoadTest, PumpBoundsTable) {
  struct Case {
    const char* name;
    std::uint64_t in_flight;  // the frame itself included
    bool key;
    std::uint64_t size;
    std::size_t waiting_records;  // of 1000 bytes each, queued before
    bool queued;
    std::size_t asks;
  };
  const Case cases[] = {
      {"non-keyframe behind too many others", app::pump_max_in_flight + 1, false, 100, 0, false, 1},
      {"non-keyframe behind one fewer", app::pump_max_in_flight, false, 100, 0, true, 0},
      {"keyframe behind many", 2 * app::pump_max_in_flight, true, 100, 0, true, 0},
      {"33 MiB, nothing waiting", 1, true, 33 * MiB, 0, true, 0},
      {"33 MiB behind one record", 1, true, 33 * MiB, 1, false, 1},
      {"keyframe meets a full queue", 1, true, 100, app::pull_max_records, false, 1},
      {"keyframe meets a queue one short of full", 1, true, 100, app::pull_max_records - 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(1s);
    open_session(1);
    for (std::size_t i = 0; i < c.waiting_records; ++i) {
      road_->flight->frames_in_flight = 1;
      app::pump_video_frame(*state_, *road_->pump, make_frame(true, 1000));
    }
    (void)bench_.sent();
    road_->flight->frames_in_flight = c.in_flight;
    road_->flight->bytes_in_flight = c.size;
    app::pump_video_frame(*state_, *road_->pump, make_frame(c.key, c.size, 7));
    EXPECT_EQ(road_->flight->frames_in_flight.load(), c.in_flight - 1);
    EXPECT_EQ(road_->flight->bytes_in_flight.load(), 0u);
    const auto records = take_queued();
    EXPECT_EQ(records.size(), c.waiting_records + (c.queued ? 1 : 0));
    EXPECT_EQ(keyframe_asks(bench_.sent()), c.asks);
    if (c.queued) {
      EXPECT_EQ(records.back().stamp, 7u);
      EXPECT_EQ(records.back().data.size(), c.size);
    }
  }
}

TEST_F(VideoRoadTest, DropsRunToAKeyframeWithConsecutiveSequenceAndOneWarningPerRun) {
  LogCapture log;
  open_session(1);
  auto feed = [&](bool key, std::uint32_t stamp) {
    road_->flight->frames_in_flight = 1;
    app::pump_video_frame(*state_, *road_->pump, make_frame(key, 50, stamp));
  };
  std::uint32_t stamp = 0;
  std::vector<Record> got;
  for (int run = 0; run < 2; ++run) {
    feed(true, ++stamp);
    for (std::size_t i = 1; i < app::pull_max_records; ++i) feed(false, ++stamp);  // the queue is full now
    feed(true, ++stamp);                               // dropped: no room, the flag stays
    feed(false, ++stamp);
    for (auto& r : take_queued()) got.push_back(std::move(r));
    feed(false, ++stamp);  // room again, but the drop runs on to a keyframe
    feed(true, ++stamp);
    feed(false, ++stamp);
    for (auto& r : take_queued()) got.push_back(std::move(r));
  }
  const std::size_t full = app::pull_max_records;
  ASSERT_EQ(got.size(), 2 * (full + 2));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i + 1) << i;
  EXPECT_EQ(got[full].stamp, full + 4);
  EXPECT_TRUE(got[full].key) << "after drops the next record is a keyframe";
  const std::string warning = "[viewer] webview behind: pull queue full (" + std::to_string(full * 59) +
                              " bytes waiting), frames dropped up to a keyframe";
  EXPECT_EQ(state_->video_out.lock()->value().waiting_bytes->load(), 0u);
  std::size_t warnings = 0;
  for (const auto& l : log.lines()) {
    if (l.find(warning) != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << "one per run of drops";
}

TEST_F(VideoRoadTest, KeyAskSpacing) {
  for (const auto& [gap, asks] : {std::pair{499ms, 1}, std::pair{500ms, 2}}) {
    SCOPED_TRACE(gap.count());
    app::KeyAsk ask(clock_);
    int granted = ask.due() ? 1 : 0;
    clock_.advance(gap);
    granted += ask.due() ? 1 : 0;
    EXPECT_EQ(granted, asks);
  }
  app::KeyAsk ask(clock_);
  std::atomic<int> granted{0};
  std::latch go(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (ask.due()) ++granted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
}

TEST_F(VideoRoadTest, AnEndedSessionAsksNothing) {
  open_session(4);
  EXPECT_EQ(call("viewer_video_keyframe", {{"token", 4}}).body, true);
  EXPECT_EQ(call("viewer_video_keyframe", {{"token", 4}}).body, true) << "not limited";
  EXPECT_EQ(keyframe_asks(bench_.sent()), 2u);
  EXPECT_EQ(call("viewer_video_keyframe", {{"token", 3}}).body, false);

  EXPECT_TRUE(call("viewer_cancel_connect", json::object()).ok);
  EXPECT_EQ(call("viewer_video_keyframe", {{"token", 4}}).body, false);
  clock_.advance(1s);
  send(make_frame(false, 10));
  road_->flight->frames_in_flight = 10;
  app::pump_video_frame(*state_, *road_->pump, make_frame(false, 10));
  EXPECT_EQ(bench_.sent().size(), 0u) << "neither the relay nor the pump of the old session asks";
}

TEST_F(VideoRoadTest, PullAnswersRecordsByteExact) {
  open_session(2);
  for (auto [key, stamp] : {std::pair{true, 0xA1B2C3D4u}, std::pair{false, 5u}}) {
    road_->flight->frames_in_flight = 1;
    app::pump_video_frame(*state_, *road_->pump, make_frame(key, 3, stamp));
  }
  auto sent = pull(2, 1);
  const auto a = answer(sent);
  ASSERT_TRUE(a && a->ok && a->raw);
  const std::vector<std::uint8_t> expect = {12, 0, 0, 0, 1, 0xD4, 0xC3, 0xB2, 0xA1, 1, 0, 0, 0, 0xD4, 0xD5, 0xD6,
                                            12, 0, 0, 0, 0, 5,    0,    0,    0,    2, 0, 0, 0, 5,    6,    7};
  EXPECT_EQ(a->bytes, expect);
  EXPECT_EQ(state_->video_out.lock()->value().waiting_bytes->load(), 0u);
}

TEST_F(VideoRoadTest, PullRefusals) {
  open_session(2);
  auto first = pull(2, 1);
  EXPECT_FALSE(answer(first)) << "seq 1 is accepted and waits";
  for (std::uint64_t seq : {1u, 0u}) {
    const auto a = answer(pull(2, seq));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "stale") << seq;
  }
  EXPECT_EQ(answer(pull(9, 5))->body, "ended") << "a foreign token";
  // Nothing for 5 s.
  clock_.advance(4999ms);
  poll();
  EXPECT_FALSE(answer(first));
  clock_.advance(1ms);
  poll();
  ASSERT_TRUE(answer(first));
  EXPECT_EQ(answer(first)->body, "idle");

  // An earlier session's token after a new connect.
  open_session(3);
  EXPECT_EQ(answer(pull(2, 2))->body, "ended");
  EXPECT_FALSE(answer(pull(3, 1)));
}

TEST_F(VideoRoadTest, WaitingPullEndsWithItsVideoOutput) {
  const std::function<void()> enders[] = {
      [&] { state_->end_video(); },
      [&] { EXPECT_TRUE(call("viewer_disconnect", {{"token", 6}}).ok); },
  };
  for (const auto& end : enders) {
    open_session(6);
    auto waiting = pull(6, 1);
    EXPECT_FALSE(answer(waiting));
    end();
    poll();
    ASSERT_TRUE(answer(waiting));
    EXPECT_EQ(answer(waiting)->body, "ended");
    EXPECT_EQ(answer(pull(6, 2))->body, "ended");
  }
  EXPECT_TRUE(bench_.cells->left.load()) << "the disconnect closed the session";
}

TEST_F(VideoRoadTest, PumpGoneLeavesQueuedRecordsThenEnded) {
  open_session(2);
  road_->flight->frames_in_flight = 1;
  app::pump_video_frame(*state_, *road_->pump, make_frame(true, 4, 1));
  road_->pump.reset();
  const auto a = answer(pull(2, 1));
  ASSERT_TRUE(a && a->raw);
  EXPECT_EQ(split_answer(a->bytes).size(), 1u);
  EXPECT_EQ(answer(pull(2, 2))->body, "ended");
}

TEST_F(VideoRoadTest, NewerPullTakesOverTheWait) {
  open_session(2);
  auto older = pull(2, 1);
  auto newer = pull(2, 2);
  ASSERT_TRUE(answer(older));
  EXPECT_EQ(answer(older)->body, "stale");
  EXPECT_FALSE(answer(newer));
  road_->flight->frames_in_flight = 1;
  app::pump_video_frame(*state_, *road_->pump, make_frame(true, 4, 1));
  poll();
  ASSERT_TRUE(answer(newer) && answer(newer)->raw);
  EXPECT_EQ(split_answer(answer(newer)->bytes).front().seq, 1u);
}

// Pulls that overlap, as a page whose pulls time out sends them, on the shared runtime's threads
// while records arrive: every record reaches exactly one answer, in order.
TEST_F(VideoRoadTest, OverlappingPullsLoseNothing) {
  LogCapture log;  // the pump outruns the pulls: many runs of drops
  open_session(2, false);
  constexpr std::uint32_t records = 2000;
  std::thread pump([this, pump = std::move(road_->pump), flight = road_->flight]() mutable {
    for (std::uint32_t i = 0; i < records; ++i) {
      for (;;) {
        flight->frames_in_flight = 1;
        const auto before = pump->seq;
        app::pump_video_frame(*state_, *pump, make_frame(true, 16, i));
        if (pump->seq != before) break;
        std::this_thread::yield();
      }
    }
    pump.reset();  // the pump ends: pulls answer "ended" once the queue is empty
  });

  std::vector<Record> got;
  std::uint64_t seq = 0;
  bool ended = false;
  while (!ended) {
    std::vector<CommandClient::Sent> both;
    for (int i = 0; i < 2; ++i) {
      both.push_back(CommandClient::make("viewer_video_pull", json{{"token", 2}, {"seq", ++seq}}));
      ASSERT_TRUE(app::dispatch::invoke(table_, base::Runtime::shared().executor(), app_, both.back().call));
    }
    for (const auto& sent : both) {
      std::optional<tl_test::CommandAnswer> a;
      for (int spin = 0; spin < 100'000 && !(a = answer(sent)); ++spin) std::this_thread::sleep_for(50us);
      ASSERT_TRUE(a) << "no answer";
      if (a->raw) {
        for (auto& r : split_answer(a->bytes)) got.push_back(std::move(r));
      } else if (a->body == "ended") {
        ended = true;
      } else {
        ASSERT_EQ(a->body, "stale");
      }
    }
  }
  pump.join();
  ASSERT_EQ(got.size(), records);
  for (std::uint32_t i = 0; i < records; ++i) {
    ASSERT_EQ(got[i].seq, i + 1);
    ASSERT_EQ(got[i].stamp, i);
  }
}

}  // namespace
