// One server connection of the host against rendezvous-lab on 127.0.0.1, on virtual time: the
// registration, its failures, the keep-alive, a dead link, new IDs and a replaced registration.
#include "core/host/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/short_code.hpp"
#include "base/thread.hpp"
#include "core/route/host_route.hpp"
#include "testing/log_capture.hpp"
#include "testing/watched_clock.hpp"
#include "tools/rendezvous-lab/lab.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::ServerToPeer;

namespace {

using tl_test::WatchedClock;
using tl_test::eventually;

base::Task<void> register_elsewhere(std::string server, proto::SigningKey key, core::route::punch::Timings t,
                                    std::shared_ptr<std::optional<core::ServerIo>> keep) {
  auto rv = co_await core::Rendezvous::lookup(server);
  if (!rv) co_return;
  auto link = co_await core::route::host::server_connect(*rv, t);
  if (!link) co_return;
  if (auto id = co_await core::route::host::register_(*link, key, t); !id) co_return;
  *keep = std::move(*link);
}

struct LabRun {
  base::VirtualClock vclock;
  WatchedClock clock{vclock};
  tools::Lab lab;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  core::host::EventSender events;
  proto::SigningKey key = proto::SigningKey::generate();
  std::shared_ptr<core::host::Shared> shared;
  core::host::Admit admit;
  std::atomic<bool> done{false};
  std::optional<base::Error> result;  // read once `done` holds
  base::Thread runner;

  explicit LabRun(tools::LabConfig config = {}) : lab(with_clock(std::move(config), vclock)) {
    EXPECT_TRUE(lab.start());
  }
  ~LabRun() {
    work.reset();
    io.stop();
    runner = base::Thread();
  }

  static tools::LabConfig with_clock(tools::LabConfig c, base::Clock& clock) {
    c.clock = &clock;
    return c;
  }
  [[nodiscard]] std::string server() const { return fmt::format("127.0.0.1:{}", lab.port()); }
  [[nodiscard]] core::route::punch::Timings timings() {
    core::route::punch::Timings t;
    t.clock = &clock;
    return t;
  }

  void start() {
    core::host::Wiring w;
    w.executor = io.get_executor();
    w.link = timings();
    w.admit = admit;
    shared = std::make_shared<core::host::Shared>(
        core::host::HostConfig{server(), std::nullopt, std::nullopt, key}, events, std::move(w));
    asio::co_spawn(io, core::host::control_session(shared), [this](std::exception_ptr e, base::Error err) {
      if (e) std::rethrow_exception(e);
      result = std::move(err);
      done = true;
    });
    work.emplace(io.get_executor());
    runner = base::Thread("host-lab-io", [this] { io.run(); });
  }

  std::optional<HostEvent> next_event() {
    std::optional<HostEvent> e;
    eventually([&] { return (e = events.try_recv()).has_value() || done; });
    if (!e) e = events.try_recv();
    return e;
  }
  // The ended connection's error text.
  std::string ended() {
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    return done ? result->message() : "still running";
  }
  std::uint64_t online() {
    auto e = next_event();
    EXPECT_TRUE(e && e->is<HostEvent::Online>());
    return e && e->is<HostEvent::Online>() ? e->get_if<HostEvent::Online>()->id : 0;
  }
  // Serving: the ping timer and the quiet limit both wait on the clock.
  void serving() { EXPECT_TRUE(eventually([&] { return vclock.sleepers() >= 2 || done; })); }
  // Moves 15 s on, which sends a ping; waits until its answer has re-armed the quiet limit.
  void ping_round() {
    const auto answered = vclock.now() + 15s + core::host::kQuietLimit;
    vclock.advance(15s);
    EXPECT_TRUE(eventually([&] { return clock.asked(answered) || done; }));
  }
};

tools::Misbehaviour rule(tools::Step step, tools::Fault fault) {
  tools::Misbehaviour m;
  m.step = step;
  m.fault = fault;
  return m;
}

// An admission that records the token it was given and fails.
base::Task<base::Status> refuse(std::shared_ptr<std::atomic<int>> calls, std::shared_ptr<proto::Token> got,
                                proto::Token token) {
  *got = token;
  ++*calls;
  co_return base::fail("no route to the viewer");
}

}  // namespace

TEST(ControlSession, RegistersAndReportsTheId) {
  LogCapture log;
  LabRun run;
  run.start();
  const auto id = run.online();
  EXPECT_EQ(run.lab.id_of(run.key.public_key()), id);
  EXPECT_EQ(*run.shared->id.lock(), id);
  EXPECT_TRUE(log.contains(fmt::format("[host] online as {}", id)));
  // Each ping is answered, so the link lasts past the quiet limit.
  run.serving();
  for (int i = 0; i < 5; ++i) run.ping_round();
  EXPECT_FALSE(run.done);
}

TEST(ControlSession, RegistrationFailures) {
  struct Case {
    const char* what;
    tools::Misbehaviour rule;
    std::string error;
    std::string code;
  };
  auto wrong = rule(tools::Step::RegisterChallenge, tools::Fault::Wrong);
  wrong.replacement = ServerToPeer{ServerToPeer::Pong{}};
  auto refused = rule(tools::Step::RegisterChallenge, tools::Fault::Error);
  refused.error = proto::ServerError::VersionMismatch;
  const Case cases[] = {
      {"wrong answer to hello", wrong, "expected challenge", "unknown"},
      {"refused version", refused, "version_mismatch", "version_mismatch"},
      {"silence after hello", rule(tools::Step::RegisterChallenge, tools::Fault::Silence), "timeout", "timeout"},
  };
  for (const auto& c : cases) {
    LabRun run;
    run.lab.misbehave(c.rule);
    run.start();
    if (c.rule.fault == tools::Fault::Silence) {
      // The connect's limit, then the wait for the challenge.
      ASSERT_TRUE(eventually([&] { return run.clock.sleeps() >= 2 && run.vclock.sleepers() == 1; })) << c.what;
      run.vclock.advance(10s);
    }
    const auto error = run.ended();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(base::short_code(*run.result), c.code) << c.what;
    EXPECT_FALSE(run.events.try_recv().has_value()) << c.what;  // never online
    EXPECT_EQ(*run.shared->id.lock(), std::nullopt) << c.what;
  }
}

TEST(ControlSession, ServingFailures) {
  struct Case {
    const char* what;
    tools::Misbehaviour rule;
    std::string error;
  };
  auto token = rule(tools::Step::Pong, tools::Fault::Wrong);
  token.replacement = ServerToPeer{ServerToPeer::Token{}};
  const Case cases[] = {
      {"a token on the host's link", token, "unexpected server message Token"},
      {"an oversized frame", rule(tools::Step::Pong, tools::Fault::Oversized),
       "frame of 16385 bytes exceeds the 16384 byte limit"},
      {"closed by the server", rule(tools::Step::Pong, tools::Fault::Close), ""},
  };
  for (const auto& c : cases) {
    LabRun run;
    run.lab.misbehave(c.rule);
    run.start();
    const auto id = run.online();
    run.serving();
    run.vclock.advance(15s);  // the first ping
    const auto error = run.ended();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(*run.shared->id.lock(), id) << c.what;  // the last ID stays
  }
}

TEST(ControlSession, ADeadLinkEndsAfterSixtyQuietSeconds) {
  LabRun run;
  run.lab.misbehave(rule(tools::Step::Pong, tools::Fault::Silence));
  run.start();
  run.online();
  run.serving();
  const auto online_at = run.vclock.now();
  for (int i = 0; i < 4; ++i) {
    const auto next_tick = run.vclock.now() + 30s;  // the ticker re-arms after each ping
    run.vclock.advance(15s);
    if (i == 3) break;
    ASSERT_TRUE(eventually([&] { return run.clock.asked(next_tick) || run.done; }));
    EXPECT_FALSE(run.done) << "ended at " << (i + 1) * 15 << " s";
  }
  EXPECT_EQ(run.vclock.now() - online_at, core::host::kQuietLimit);
  const auto error = run.ended();
  EXPECT_NE(error.find("nothing from the server for 60 s"), std::string::npos) << error;
  EXPECT_EQ(base::short_code(*run.result), "timeout");
}

TEST(ControlSession, NewIdRequestsAndRefusals) {
  LogCapture log;
  LabRun run;
  run.start();
  // Asked before the connection registered: not acted on.
  asio::post(run.io, [&] { run.shared->new_id.modify([](std::uint64_t& n) { ++n; }); });
  const auto first = run.online();
  run.serving();
  // Two requests before the connection next waits: one NewId, one new ID.
  asio::post(run.io, [&] {
    run.shared->new_id.modify([](std::uint64_t& n) { ++n; });
    run.shared->new_id.modify([](std::uint64_t& n) { ++n; });
  });
  const auto second = run.online();
  EXPECT_NE(second, first);
  EXPECT_EQ(*run.shared->id.lock(), second);
  EXPECT_TRUE(log.contains(fmt::format("[host] new id {}", second)));
  // Another one within the server's spacing is refused; the link stays.
  asio::post(run.io, [&] { run.shared->new_id.modify([](std::uint64_t& n) { ++n; }); });
  auto refused = run.next_event();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is<HostEvent::IdRefused>());
  run.ping_round();  // everything the server said before its Pong has arrived
  EXPECT_FALSE(run.done);
  auto extra = run.events.try_recv();
  EXPECT_FALSE(extra.has_value()) << "event " << extra->index();
  EXPECT_EQ(*run.shared->id.lock(), second);
}

TEST(ControlSession, TheKeyRegisteredElsewhereReplacesTheConnection) {
  LabRun run;
  run.start();
  run.online();
  auto other = std::make_shared<std::optional<core::ServerIo>>();
  asio::co_spawn(run.io, register_elsewhere(run.server(), run.key, run.timings(), other), asio::detached);
  const auto error = run.ended();
  EXPECT_EQ(error, "replaced");
  EXPECT_EQ(base::short_code(*run.result), "replaced");
}

TEST(ControlSession, AnIntroducedViewerGoesToAdmissionAndTheLinkGoesOn) {
  LogCapture log;
  LabRun run;
  proto::Token token;
  token.fill(0x5a);
  auto introduce = rule(tools::Step::Pong, tools::Fault::Wrong);
  introduce.replacement = ServerToPeer{ServerToPeer::Incoming{token}};
  introduce.once = true;
  run.lab.misbehave(introduce);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto got = std::make_shared<proto::Token>();
  run.admit = [calls, got](std::shared_ptr<core::host::Shared>, std::shared_ptr<const core::Rendezvous>,
                           proto::Token t) { return refuse(calls, got, t); };
  run.start();
  run.online();
  run.serving();
  run.vclock.advance(15s);  // the ping, answered with the introduction
  ASSERT_TRUE(eventually([&] { return calls->load() == 1; }));
  EXPECT_EQ(*got, token);
  EXPECT_TRUE(eventually([&] { return log.contains("[host] session ended: no route to the viewer"); }));
  run.ping_round();  // the next ping is answered as usual
  EXPECT_FALSE(run.done);
}
