// The session's parts that need no connection: the shared capture record, the ticket's
// deadline on virtual time, and the dispatch of every viewer message by its permission.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/host/session/capture_shared.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/session.hpp"
#include "core/host/tests/host_fixture.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::CaptureShared;
using proto::ViewerMsg;

namespace {

// ---------------------------------------------------------------------------------------------
// Shared capture record

TEST(CaptureShared, AcknowledgementLowersTheRoundTripOnlyWhenPlausible) {
  base::VirtualClock clock;
  const auto now = core::host::capture_shared::now_ms(clock);
  struct Row {
    const char* what;
    std::uint32_t stamp;
    std::uint32_t min_after;
  };
  const Row rows[] = {
      {"250 ms old", now - 250, 250},
      {"from the future", now + 5, core::host::kNoAckRtt},
      {"older than 60 s", now - 60'000, core::host::kNoAckRtt},
      {"just under 60 s", now - 59'999, 59'999},
  };
  for (const auto& r : rows) {
    CaptureShared c(clock);
    c.video_acked(r.stamp);
    EXPECT_TRUE(c.acked.load()) << r.what;
    EXPECT_EQ(c.last_ack.load(), r.stamp) << r.what;
    EXPECT_EQ(c.min_ack_rtt.load(), r.min_after) << r.what;
  }
  CaptureShared c(clock);
  c.video_acked(now - 40);
  c.video_acked(now - 90);  // a slower one does not raise it
  EXPECT_EQ(c.min_ack_rtt.load(), 40u);
  EXPECT_EQ(c.last_ack.load(), now - 90);
}

TEST(CaptureShared, AcknowledgementAcrossTheWrapOfTheVideoClock) {
  // 2^32 ms after the epoch the stamps start again at 0.
  base::VirtualClock clock(base::Clock::Wall(std::chrono::milliseconds(0x1'0000'0000LL + 30)));
  EXPECT_EQ(core::host::capture_shared::now_ms(clock), 30u);
  CaptureShared c(clock);
  c.video_acked(0xFFFF'FFF6u);  // 10 ms before the wrap
  EXPECT_EQ(c.min_ack_rtt.load(), 40u);
}

TEST(CaptureShared, NowBeforeTheEpochIsZero) {
  base::VirtualClock clock(base::Clock::Wall(-std::chrono::seconds(5)));
  EXPECT_EQ(core::host::capture_shared::now_ms(clock), 0u);
}

TEST(CaptureShared, EffectiveHeightIsCappedByTheRateController) {
  struct Row {
    std::uint32_t max_height, cap, effective;
  };
  for (const auto& r : {Row{1080, 720, 720}, Row{1080, 0, 1080}, Row{480, 720, 480}}) {
    CaptureShared c;
    c.settings.lock()->max_height = r.max_height;
    c.height_cap = r.cap;
    const auto s = c.effective_settings();
    EXPECT_EQ(s.max_height, r.effective) << r.max_height << " " << r.cap;
    EXPECT_EQ(s.fps, 30);
    EXPECT_EQ(s.bitrate_kbps, 4500u);
  }
}

// ---------------------------------------------------------------------------------------------
// Ticket deadline

struct DeadlineRun {
  asio::io_context io;
  base::VirtualClock clock;
  bool done = false;

  void start(std::shared_ptr<std::atomic<std::uint64_t>> cell) {
    asio::co_spawn(io, core::host::ticket_deadline(std::move(cell), clock), [this](std::exception_ptr e) {
      if (!e) done = true;
    });
    host_test::settle(io);
  }
  // Moves the clock to the next sleeper's deadline and runs what woke.
  void step() {
    auto next = clock.next_deadline();
    ASSERT_TRUE(next);
    clock.advance(*next - clock.now());
    host_test::settle(io);
  }
};

TEST(TicketDeadline, FiftyYearsAheadSleepsTheLongestSleepAndLooksAgain) {
  DeadlineRun run;
  const auto now = core::host::unix_now(run.clock);
  const std::uint64_t fifty_years = 50ull * 365 * 86400;
  run.start(std::make_shared<std::atomic<std::uint64_t>>(now + fifty_years));
  ASSERT_FALSE(run.done);
  EXPECT_EQ(run.clock.next_deadline(), run.clock.now() + std::chrono::seconds(946'080'000));
  run.step();
  ASSERT_FALSE(run.done);
  EXPECT_EQ(run.clock.next_deadline(), run.clock.now() + std::chrono::seconds(fifty_years - 946'080'000));
  run.step();
  EXPECT_TRUE(run.done);
}

TEST(TicketDeadline, AnExpiryAlreadyPastEndsAtOnce) {
  for (std::int64_t ago : {0, 1, 86400}) {
    DeadlineRun run;
    run.start(std::make_shared<std::atomic<std::uint64_t>>(core::host::unix_now(run.clock) - ago));
    EXPECT_TRUE(run.done) << ago;
  }
}

TEST(TicketDeadline, ARenewalMovesTheEndLater) {
  DeadlineRun run;
  const auto now = core::host::unix_now(run.clock);
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(now + 60);
  run.start(cell);
  cell->store(now + 600);
  run.step();  // the first expiry passes: looks again
  EXPECT_FALSE(run.done);
  EXPECT_EQ(core::host::unix_now(run.clock), now + 60);
  run.step();
  EXPECT_TRUE(run.done);
  EXPECT_EQ(core::host::unix_now(run.clock), now + 600);
}

TEST(TicketDeadline, WithoutATicketItNeverEnds) {
  DeadlineRun run;
  run.start(nullptr);
  run.clock.advance(std::chrono::hours(24 * 365 * 100));
  host_test::settle(run.io);
  EXPECT_FALSE(run.done);
  EXPECT_FALSE(run.clock.next_deadline());
}

// ---------------------------------------------------------------------------------------------
// Dispatch

// One message of every wire tag, in tag order.
std::vector<ViewerMsg> one_of_each() {
  std::vector<ViewerMsg> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (out.push_back(ViewerMsg(std::variant_alternative_t<I, ViewerMsg::Variant>{})), ...);
  }(std::make_index_sequence<ViewerMsg::variant_count>{});
  return out;
}

struct PartsRun {
  asio::io_context io;
  base::VirtualClock clock;
  core::host::EventSender events;
  std::shared_ptr<core::host::Shared> shared = host_test::make_shared_state(clock, events);
  core::host::SessionState state;
  std::vector<std::string> seen;  // "tag" for handled, "!tag" for refusal answers
  base::TaskGroup reads{io.get_executor()};  // the loop's frame reads ahead

  static core::host::SessionState make_state(proto::Permissions p) {
    auto [out, inbox] = core::outbox::outbox<proto::HostMsg>();
    return core::host::SessionState{.permissions = p, .out = std::move(out)};
  }

  explicit PartsRun(proto::Permissions p) : state(make_state(p)) {}

  // Handlers that note each message they get.
  core::host::Handlers recording() {
    core::host::Handlers h = core::host::default_handlers();
    for (std::size_t tag = 0; tag < core::host::kViewerTags; ++tag) {
      h.on[tag] = [this, tag](core::host::SessionState&, ViewerMsg) -> base::Task<core::host::Step> {
        seen.push_back(std::to_string(tag));
        co_return std::nullopt;
      };
      h.refused[tag] = [this, tag](core::host::SessionState&, ViewerMsg) -> base::Task<core::host::Step> {
        seen.push_back("!" + std::to_string(tag));
        co_return std::nullopt;
      };
    }
    return h;
  }

  template <typename T>
  T run(base::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    host_test::settle(io);
    EXPECT_TRUE(out);
    return std::move(*out);
  }
};

TEST(Dispatch, EveryTagFollowsItsPermission) {
  using P = proto::Permissions;
  // What each tag needs; tags that answer a refusal are marked.
  struct Need {
    std::set<std::size_t> control{0, 3, 11, 27, 33, 35, 36, 38}, download{7, 8}, microphone{6}, control_upload{12},
        answers{7, 8, 12, 33, 35};
  } need;
  const P none{};
  const P all{true, true, true, true, true, true};
  const P control_only{.control = true};
  const P upload_only{.upload = true};
  for (const auto& perms : {none, all, control_only, upload_only}) {
    PartsRun run(perms);
    auto h = run.recording();
    for (auto& msg : one_of_each()) {
      auto end = run.run(core::host::dispatch(run.state, h, msg));
      EXPECT_FALSE(end);
    }
    std::vector<std::string> expected;
    for (std::size_t tag = 0; tag < core::host::kViewerTags; ++tag) {
      bool ok = true;
      if (need.control.contains(tag)) ok = perms.control;
      if (need.download.contains(tag)) ok = perms.download;
      if (need.microphone.contains(tag)) ok = perms.microphone;
      if (need.control_upload.contains(tag)) ok = perms.control && perms.upload;
      if (ok) expected.push_back(std::to_string(tag));
      else if (need.answers.contains(tag)) expected.push_back("!" + std::to_string(tag));
    }
    EXPECT_EQ(run.seen, expected) << perms.control << perms.download << perms.upload << perms.microphone;
  }
}

TEST(Dispatch, DefaultsCountInputOnlyWithControlAndIgnoreTheIdleKinds) {
  for (bool control : {false, true}) {
    PartsRun run(proto::Permissions{.control = control});
    const auto h = core::host::default_handlers();
    for (auto& msg : one_of_each()) {
      if (msg.is<ViewerMsg::Bye>()) continue;
      EXPECT_FALSE(run.run(core::host::dispatch(run.state, h, msg)));
    }
    EXPECT_EQ(run.state.summary.input_events, control ? 1u : 0u);
    EXPECT_EQ(run.run(core::host::dispatch(run.state, h, ViewerMsg::Bye{})), std::optional<std::string>("viewer_left"));
  }
  // The kinds a session ignores send nothing.
  PartsRun run(proto::Permissions{true, true, true, true, true, true});
  auto [out, inbox] = core::outbox::outbox<proto::HostMsg>();
  run.state.out = std::move(out);
  const auto h = core::host::default_handlers();
  for (ViewerMsg m : {ViewerMsg(ViewerMsg::CtrlAltDel{}), ViewerMsg(ViewerMsg::Reserved20{"x"}),
                      ViewerMsg(ViewerMsg::Errand{}), ViewerMsg(ViewerMsg::Waiting{})})
    EXPECT_FALSE(run.run(core::host::dispatch(run.state, h, m)));
  EXPECT_FALSE(inbox.try_next());
}

TEST(MessageLoop, SkipsAnUndecodableFrameAndKeepsTheOrder) {
  PartsRun run(proto::Permissions{.control = true});
  LogCapture log;
  std::vector<base::Result<proto::codec::Bytes>> frames;
  frames.emplace_back(proto::codec::encode(ViewerMsg(ViewerMsg::Chat{"a"})));
  frames.emplace_back(proto::codec::Bytes{0xEE, 0x01, 0x02});  // no such tag
  frames.emplace_back(proto::codec::encode(ViewerMsg(ViewerMsg::RequestKeyframe{})));
  frames.emplace_back(proto::codec::encode(ViewerMsg(ViewerMsg::Chat{"b"})));
  frames.emplace_back(proto::codec::encode(ViewerMsg(ViewerMsg::Bye{})));
  frames.emplace_back(proto::codec::encode(ViewerMsg(ViewerMsg::Chat{"after"})));
  std::size_t next = 0;
  auto h = run.recording();
  h.on[4] = core::host::default_handlers().on[4];
  h.on[30] = [&](core::host::SessionState&, ViewerMsg m) -> base::Task<core::host::Step> {
    run.seen.push_back(m.get_if<ViewerMsg::Chat>()->text);
    co_return std::nullopt;
  };
  core::host::Frames source = [&]() -> base::Task<base::Result<proto::codec::Bytes>> {
    co_return std::move(frames.at(next++));
  };
  auto r = run.run(core::host::message_loop(run.state, h, source, run.reads));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "viewer_left");
  EXPECT_EQ(run.seen, (std::vector<std::string>{"a", "1", "b"}));
  EXPECT_TRUE(log.contains("[host] skipped an unknown message"));
  EXPECT_EQ(next, 5u);  // nothing read after Bye
}

TEST(MessageLoop, AReadErrorEndsIt) {
  PartsRun run(proto::Permissions{});
  core::host::Frames source = []() -> base::Task<base::Result<proto::codec::Bytes>> {
    co_return base::fail("unexpected end of stream");
  };
  auto r = run.run(core::host::message_loop(run.state, core::host::default_handlers(), source, run.reads));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected end of stream");
}

}  // namespace

namespace {

// The follow tick beside the viewer's messages: due at once when wanted, then every 700 ms of
// the session's clock; a late tick is taken once; none while not wanted. A frame whose read
// began while the loop waited for a tick is handled in its turn.
TEST(MessageLoop, TheFollowTickRunsOnlyWhileWantedAndLosesNoFrame) {
  PartsRun run(proto::Permissions{});
  run.state.clock = &run.clock;
  base::Channel<proto::codec::Bytes> wire;
  bool wanted = true;
  int ticks = 0;
  auto h = run.recording();
  h.on[4] = core::host::default_handlers().on[4];
  h.on[30] = [&](core::host::SessionState&, ViewerMsg m) -> base::Task<core::host::Step> {
    run.seen.push_back(m.get_if<ViewerMsg::Chat>()->text);
    co_return std::nullopt;
  };
  h.follow.wanted = [&](const core::host::SessionState&) { return wanted; };
  h.follow.step = [&](core::host::SessionState&) -> base::Task<void> {
    ++ticks;
    co_return;
  };
  core::host::Frames source = [&]() -> base::Task<base::Result<proto::codec::Bytes>> {
    auto f = co_await wire.recv();
    if (!f) co_return base::fail("unexpected end of stream");
    co_return std::move(*f);
  };
  auto chat = [](const char* text) { return proto::codec::encode(ViewerMsg(ViewerMsg::Chat{text})); };
  std::optional<base::Result<std::string>> end;
  asio::co_spawn(run.io, core::host::message_loop(run.state, h, source, run.reads),
                 [&](std::exception_ptr e, base::Result<std::string> r) {
                   if (e) std::rethrow_exception(e);
                   end.emplace(std::move(r));
                 });
  host_test::settle(run.io);
  EXPECT_EQ(ticks, 1);  // due at once
  wire.try_send(chat("a"));
  host_test::settle(run.io);
  EXPECT_EQ(run.seen, (std::vector<std::string>{"a"}));
  EXPECT_EQ(ticks, 1);
  run.clock.advance(core::host::kFollowTick - 1ms);
  host_test::settle(run.io);
  EXPECT_EQ(ticks, 1);
  run.clock.advance(1ms);
  host_test::settle(run.io);
  EXPECT_EQ(ticks, 2);
  run.clock.advance(core::host::kFollowTick * 3);  // late: taken once, not three times
  host_test::settle(run.io);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(run.clock.next_deadline(), run.clock.now() + core::host::kFollowTick);

  wanted = false;
  wire.try_send(chat("b"));  // read by the loop that still waited for a tick
  host_test::settle(run.io);
  run.clock.advance(10s);
  host_test::settle(run.io);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(run.clock.sleepers(), 0u);
  wire.try_send(chat("c"));
  wire.try_send(proto::codec::encode(ViewerMsg(ViewerMsg::Bye{})));
  host_test::settle(run.io);
  ASSERT_TRUE(end);
  ASSERT_TRUE(*end);
  EXPECT_EQ(**end, "viewer_left");
  EXPECT_EQ(run.seen, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
