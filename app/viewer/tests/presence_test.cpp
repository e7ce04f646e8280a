// The presence command against rendezvous-lab on loopback, two hosts registered there on links
// the test keeps open; the lab's faults give the wrong answers and the silence, the latter on a
// virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
#include "app/viewer/presence.hpp"
#include "base/thread.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/route/host_route.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/watched_clock.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::CommandClient;

TEST(PresenceId, DigitsOnly) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"123 456 789", 123456789},
      {"123-456-789", 123456789},
      {"letters", 0},
      {"", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"007", 7},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(app::presence_id(text), id) << text;
}

class Presence : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_TRUE(lab_.start());
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->executors = {io_.get_executor(), &blocking_};
    state_->server.rendezvous = fmt::format("127.0.0.1:{}", lab_.port());
    state_->server.timings = route_test::loopback_timings();
    ASSERT_TRUE(app_.manage(state_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back("presence-test", [this] { io_.run(); });
  }
  void TearDown() override {
    links_.clear();
    work_.reset();
    io_.stop();
    threads_.clear();
    ScratchDir::TearDown();
  }

  // Registers a fresh key at the lab on a link kept until the test ends; its device ID.
  std::uint64_t register_host() {
    auto key = std::make_shared<proto::SigningKey>(proto::SigningKey::generate());
    auto body = [](std::string server, std::shared_ptr<proto::SigningKey> k)
        -> base::Task<std::optional<std::pair<core::ServerIo, std::uint64_t>>> {
      auto rv = co_await core::Rendezvous::lookup(server);
      if (!rv) co_return std::nullopt;
      auto link = co_await core::route::host::server_connect(*rv, route_test::loopback_timings());
      if (!link) co_return std::nullopt;
      auto id = co_await core::route::host::register_(*link, *k, route_test::loopback_timings());
      if (!id) co_return std::nullopt;
      co_return std::pair{std::move(*link), *id};
    };
    auto f = asio::co_spawn(io_, body(state_->server.rendezvous, key), asio::use_future);
    auto r = f.get();
    if (!r) {
      ADD_FAILURE() << "the host did not register";
      return 0;
    }
    links_.push_back(std::move(r->first));
    return r->second;
  }

  CommandClient::Sent start(const json& ids) {
    auto sent = CommandClient::make("presence", json{{"ids", ids}});
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    return sent;
  }
  CommandAnswer call(const json& ids) {
    auto sent = start(ids);
    auto a = live_test::poll([&] { return CommandClient::answer_of(sent); }, 30s);
    if (!a) ADD_FAILURE() << "no answer";
    return a.value_or(CommandAnswer{});
  }
  static proto::ServerToPeer online(std::size_t n) {
    return proto::ServerToPeer{proto::ServerToPeer::Online{std::vector<bool>(n, true)}};
  }

  tools::Lab lab_;
  // The blocking work of the state's commands.
  asio::thread_pool blocking_{2};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<base::Thread> threads_;
  std::vector<core::ServerIo> links_;
  app::shell::Application app_{app::shell::Config{}, {"presence-test"}};
  std::shared_ptr<app::AppState> state_;
  const std::span<const app::dispatch::Command> groups_[1] = {app::presence_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(Presence, FlagsInOrderOverRunsOf256) {
  LogCapture log;
  const auto empty = call(json::array());
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.body, json::array());

  const auto a = register_host(), b = register_host();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // 300 IDs: the two hosts at 5 (written in groups) and at 290, one of letters, the rest nobody's.
  json ids = json::array();
  for (int i = 0; i < 300; ++i) ids.push_back(std::to_string(100000000 + i));
  const auto digits = std::to_string(a);
  ids[5] = digits.substr(0, 3) + " " + digits.substr(3, 3) + "-" + digits.substr(6);
  ids[290] = std::to_string(b);
  ids[7] = "letters";
  const auto flags = call(ids);
  ASSERT_TRUE(flags.ok) << flags.body;
  ASSERT_EQ(flags.body.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(flags.body[i].get<bool>(), i == 5 || i == 290) << i;

  // The first run holds exactly 256 IDs: a made-up answer of 256 flags is taken for it.
  tools::Misbehaviour m;
  m.step = tools::Step::Online;
  m.fault = tools::Fault::Wrong;
  m.replacement = online(256);
  m.once = true;
  lab_.misbehave(m);
  const auto first_run = call(ids);
  ASSERT_TRUE(first_run.ok) << first_run.body;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(first_run.body[i].get<bool>(), i < 256 || i == 290) << i;
}

TEST_F(Presence, WrongAnswersAndRefusals) {
  LogCapture log;
  struct Case {
    tools::Fault fault;
    std::optional<proto::ServerToPeer> replacement;
    std::string starts;
  };
  const Case cases[] = {
      {tools::Fault::Wrong, online(2), "unexpected presence answer Online"},
      {tools::Fault::Wrong, proto::ServerToPeer{proto::ServerToPeer::Pong{}}, "unexpected presence answer Pong"},
      {tools::Fault::Error, std::nullopt, proto::server_error_text(proto::ServerError::Internal)},
  };
  for (const auto& c : cases) {
    lab_.clear_misbehaviour();
    tools::Misbehaviour m;
    m.step = tools::Step::Online;
    m.fault = c.fault;
    m.replacement = c.replacement;
    lab_.misbehave(m);
    const auto a = call(json::array({"1", "2", "3"}));
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.body.get<std::string>().starts_with(c.starts)) << a.body;
  }
}

TEST_F(Presence, ASilentServerTimesOutAfterTenSeconds) {
  LogCapture log;
  base::VirtualClock clock;
  tl_test::WatchedClock watched(clock);
  state_->server.timings.clock = &watched;
  tools::Misbehaviour m;
  m.step = tools::Step::Online;
  m.fault = tools::Fault::Silence;
  lab_.misbehave(m);
  const auto started = clock.now();
  auto sent = start(json::array({"123456789"}));
  // Linked (the link's own limit was the first wait, and it has ended) and waiting for the
  // answer: the second wait, whose deadline was fixed when it was asked for.
  ASSERT_TRUE(live_test::poll([&] { return watched.sleeps() == 2 && clock.sleepers() == 1; }, 30s));
  EXPECT_EQ(clock.next_deadline(), started + 10s);
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 1u) << "still waiting after nine seconds";
  EXPECT_FALSE(CommandClient::answer_of(sent));
  clock.advance(1s);
  const auto a = live_test::poll([&] { return CommandClient::answer_of(sent); }, 30s);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->body, "server timeout");
}

TEST_F(Presence, AnUnreachableServer) {
  LogCapture log;
  lab_.stop();
  const auto a = call(json::array({"1"}));
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.body.get<std::string>().empty());
}

}  // namespace
