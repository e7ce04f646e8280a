// The control loop around scripted connections, on virtual time: back-off, its reset after a
// long connection, the end after "replaced", and stops at every stage.
#include "core/host/control.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/host/tests/host_fixture.hpp"
#include "core/route/punch.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;

namespace {

// One scripted connection: it lasts `lasts` and then fails with `error` (none: it runs until it
// is dropped).
struct Attempt {
  base::Clock::Duration lasts{};
  std::optional<base::Error> error = base::Error("connection refused");
};

struct LoopRun {
  base::VirtualClock clock;
  asio::io_context io;
  core::host::EventSender events;
  std::shared_ptr<core::host::Shared> shared = host_test::make_shared_state(clock, events);
  base::Watch<bool> stop{false};
  std::deque<Attempt> script;
  std::vector<base::Clock::Mono> starts, ends;
  bool done = false;

  static base::Task<base::Error> attempt(LoopRun& run) {
    run.starts.push_back(run.clock.now());
    auto a = run.script.empty() ? Attempt{0s, base::Error("unscripted")} : run.script.front();
    if (!run.script.empty()) run.script.pop_front();
    if (!a.error) {
      co_await run.clock.sleep(std::chrono::hours(24 * 365));
      co_return base::Error("not reached");
    }
    co_await run.clock.sleep(a.lasts);
    run.ends.push_back(run.clock.now());
    co_return *a.error;
  }

  void start() {
    core::host::LoopSettings settings;
    settings.session = [this](std::shared_ptr<core::host::Shared>) { return attempt(*this); };
    asio::co_spawn(io, core::host::control_loop(shared, core::host::StopReceiver(stop), std::move(settings)),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     done = true;
                   });
  }

  // The waits between the end of one attempt and the start of the next, in whole seconds.
  [[nodiscard]] std::vector<int> waits() const {
    std::vector<int> w;
    for (std::size_t i = 0; i + 1 < starts.size() && i < ends.size(); ++i)
      w.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(starts[i + 1] - ends[i]).count()));
    return w;
  }
};

}  // namespace

TEST(ControlLoop, BackOffDoublesToFifteenAndResetsAfterMoreThanThirtySeconds) {
  struct Case {
    const char* what;
    std::vector<int> lasts;  // seconds each attempt stays up before failing
    std::vector<int> waits;
  };
  const Case cases[] = {
      {"quick failures", {0, 0, 0, 0, 0, 0}, {1, 2, 4, 8, 15}},
      {"up 31 s", {0, 0, 31, 0, 0}, {1, 2, 1, 2}},
      {"up exactly 30 s", {0, 0, 30, 0, 0}, {1, 2, 4, 8}},
  };
  for (const auto& c : cases) {
    LoopRun run;
    for (int l : c.lasts) run.script.push_back(Attempt{std::chrono::seconds(l)});
    run.start();
    host_test::drive(run.io, run.clock, [&] { return run.ends.size() == c.lasts.size(); });
    EXPECT_EQ(run.waits(), c.waits) << c.what;
    run.stop.set(true);
    host_test::settle(run.io);
    EXPECT_TRUE(run.done) << c.what;
  }
}

TEST(ControlLoop, ReportsEachAttemptAndItsErrorCode) {
  LogCapture log;
  LoopRun run;
  run.script.push_back(Attempt{0s, core::route::punch::timed_out()});
  run.script.push_back(Attempt{0s, core::route::punch::server_error(proto::ServerError::Replaced)});
  run.start();
  host_test::drive(run.io, run.clock, [&] { return run.done; });
  ASSERT_TRUE(run.done);  // "replaced" ends the loop: no further attempt
  EXPECT_EQ(run.starts.size(), 2u);
  auto events = host_test::drain(run.events);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].is<HostEvent::Connecting>());
  ASSERT_TRUE(events[1].is<HostEvent::Offline>());
  EXPECT_EQ(events[1].get_if<HostEvent::Offline>()->error, "server_unreachable");
  EXPECT_TRUE(events[2].is<HostEvent::Connecting>());
  ASSERT_TRUE(events[3].is<HostEvent::Offline>());
  EXPECT_EQ(events[3].get_if<HostEvent::Offline>()->error, "replaced");
  EXPECT_TRUE(log.contains("[host] server connection lost: timed out"));
  EXPECT_TRUE(log.contains("[host] server connection lost: replaced"));
}

TEST(ControlLoop, AStopSendsNothingMore) {
  enum class When { AtStart, InBackOff, MidLink, SenderGone };
  for (auto when : {When::AtStart, When::InBackOff, When::MidLink, When::SenderGone}) {
    LoopRun run;
    if (when == When::AtStart) run.stop.set(true);
    run.script.push_back(when == When::MidLink ? Attempt{0s, std::nullopt} : Attempt{0s});
    run.start();
    host_test::settle(run.io);
    auto before = host_test::drain(run.events);
    if (when == When::AtStart) {
      EXPECT_TRUE(run.done);
      EXPECT_TRUE(before.empty());
      continue;
    }
    // Connecting, and for a failed attempt Offline; the loop now waits 1 s or on the link.
    EXPECT_EQ(before.size(), when == When::MidLink ? 1u : 2u);
    EXPECT_FALSE(run.done);
    if (when == When::SenderGone) run.stop.close();
    else run.stop.set(true);
    host_test::drive(run.io, run.clock, [&] { return run.done; }, 1h);
    EXPECT_TRUE(run.done) << static_cast<int>(when);
    EXPECT_TRUE(host_test::drain(run.events).empty()) << static_cast<int>(when);
    EXPECT_EQ(run.starts.size(), 1u);
  }
}
