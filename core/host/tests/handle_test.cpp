// The host handle's methods and the host module's small functions.
#include "core/host/handle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/host/admission/prompt.hpp"
#include "core/host/tests/host_fixture.hpp"
#include "core/services/desktop/privacy.hpp"
#include <stdlib.h>

using namespace std::chrono_literals;
using core::host::HostEvent;
using core::host::HostHandle;

namespace {

struct HandleTest : ::testing::Test {
  base::VirtualClock clock;
  core::host::EventSender events;
  std::shared_ptr<core::host::Shared> shared = host_test::make_shared_state(clock, events);
  HostHandle handle{shared, base::Watch<bool>(false)};
};

proto::Permissions control_only() {
  proto::Permissions p;
  p.control = true;
  return p;
}

}  // namespace

TEST_F(HandleTest, AnswerReachesItsRequestOnce) {
  handle.answer(42, control_only());  // unknown: nothing happens
  auto [tx, rx] = base::Oneshot<core::host::Answer>::make();
  shared->requests.lock()->emplace(7, std::move(tx));
  handle.answer(7, control_only());
  handle.answer(7, std::nullopt);  // already answered: ignored
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_TRUE((*got)->control);
  EXPECT_TRUE(shared->requests.lock()->empty());
  // A wait that has gone is ignored too.
  {
    auto [tx2, rx2] = base::Oneshot<core::host::Answer>::make();
    shared->requests.lock()->emplace(8, std::move(tx2));
  }
  handle.answer(8, std::nullopt);
}

TEST_F(HandleTest, StillDecidingReachesAnOpenRequestOnEveryCall) {
  EXPECT_FALSE(handle.still_deciding(3));
  base::Channel<std::monostate> signals;
  shared->deciding_senders.lock()->emplace(3, signals);
  EXPECT_TRUE(handle.still_deciding(3));
  EXPECT_TRUE(handle.still_deciding(3));
  EXPECT_EQ(signals.size(), 2u);
  signals.close();  // the admission has let go of its wait
  EXPECT_FALSE(handle.still_deciding(3));
}

TEST_F(HandleTest, PrivacyShownAnswersThePendingQuestionOrReportsACoverLost) {
  base::Channel<core::privacy::PrivacyEnd> ends;
  core::privacy::escape().lock()->emplace(1, ends);
  struct Case {
    const char* what;
    bool pending;
    bool shown;
    bool lost;
  };
  const Case cases[] = {
      {"pending, shown", true, true, false},
      {"pending, not shown", true, false, false},
      {"none pending, shown", false, true, false},
      {"none pending, not shown", false, false, true},
  };
  for (const auto& c : cases) {
    std::optional<base::Oneshot<bool>::Receiver> answer;
    if (c.pending) {
      auto [tx, rx] = base::Oneshot<bool>::make();
      *shared->privacy_answer.lock() = std::move(tx);
      answer.emplace(std::move(rx));
    }
    handle.privacy_shown(c.shown);
    if (answer) {
      EXPECT_EQ(answer->try_recv(), c.shown) << c.what;
    }
    EXPECT_FALSE(*shared->privacy_answer.lock()) << c.what;
    EXPECT_EQ(ends.size(), c.lost ? 1u : 0u) << c.what;
    while (ends.try_recv()) {
    }
  }
  core::privacy::escape().lock()->reset();
}

TEST_F(HandleTest, SendChatCleansCutsAndNeedsAViewer) {
  handle.send_chat("nobody listens");  // no chat box: dropped
  base::Channel<std::string> lines;
  auto open = core::host::ChatOpen::open(shared->chat, lines);
  handle.send_chat(" \t\n ");
  EXPECT_EQ(lines.size(), 0u);
  handle.send_chat("  hello  ");
  handle.send_chat(std::string(2500, 'a'));
  EXPECT_EQ(lines.try_recv(), "hello");
  EXPECT_EQ(lines.try_recv(), std::string(2000, 'a'));
}

TEST_F(HandleTest, SettersAndId) {
  EXPECT_EQ(handle.id(), std::nullopt);  // before the first registration
  *shared->id.lock() = 123456789;
  EXPECT_EQ(handle.id(), 123456789u);
  handle.set_password("secret");
  EXPECT_EQ(*shared->password.lock(), "secret");
  handle.set_password(std::nullopt);
  EXPECT_FALSE(*shared->password.lock());
  handle.set_access_policy(proto::AccessPolicy{{}, 9});
  EXPECT_EQ((*shared->access_policy.lock())->org, 9u);
}

TEST(HostStart, StopEndsTheLoopAndEveryCallKicks) {
  base::VirtualClock clock;
  asio::io_context io;
  core::host::EventSender events;
  core::host::Wiring w;
  w.executor = io.get_executor();
  w.blocking = &base::Runtime::shared().blocking_pool();
  w.link.clock = &clock;
  core::host::LoopSettings loop;
  bool cancelled = false;
  loop.session = [&](std::shared_ptr<core::host::Shared>) -> base::Task<base::Error> {
    struct Mark {
      bool* cancelled;
      ~Mark() { *cancelled = true; }
    };
    Mark m{&cancelled};
    co_await base::Clock::real().sleep(std::chrono::hours(1));
    co_return base::Error("not reached");
  };
  auto handle = core::host::start(host_test::config(), events, std::move(w), std::move(loop));
  host_test::settle(io);
  auto first = host_test::drain(events);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].is<HostEvent::Connecting>());
  // The handle's wait completes once the loop has ended, not before.
  bool waited = false;
  const auto wait_for_host = [&]() -> base::Task<> {
    co_await handle.wait();
    waited = true;
  };
  asio::co_spawn(io, wait_for_host(), asio::detached);
  host_test::settle(io);
  EXPECT_FALSE(waited);
  const auto kick = handle.shared->kick.value();
  handle.stop();
  host_test::settle(io);
  EXPECT_TRUE(cancelled);  // the connection was dropped where it stood
  EXPECT_TRUE(waited);
  EXPECT_TRUE(host_test::drain(events).empty());
  handle.stop();  // the loop has ended: only kicks again
  EXPECT_EQ(handle.shared->kick.value(), kick + 2);
}

TEST(HostStart, NeedsARuntimeAndABlockingPool) {
  base::VirtualClock clock;
  asio::io_context io;
  asio::thread_pool pool(1);
  core::host::Wiring no_pool;
  no_pool.link.clock = &clock;
  no_pool.executor = io.get_executor();
  core::host::Wiring no_runtime;
  no_runtime.link.clock = &clock;
  no_runtime.blocking = &pool;
  for (auto* w : {&no_pool, &no_runtime})
    EXPECT_THROW((void)core::host::start(host_test::config(), core::host::EventSender(), *w), std::invalid_argument);
}

TEST(HostStart, WithoutPinsFileTouchesNoFile) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tl-host-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    base::VirtualClock clock;
    asio::io_context io;
    core::host::Wiring w;
    w.executor = io.get_executor();
    w.blocking = &base::Runtime::shared().blocking_pool();
  w.blocking = &base::Runtime::shared().blocking_pool();
    w.link.clock = &clock;
    core::host::LoopSettings loop;
    loop.session = [](std::shared_ptr<core::host::Shared>) -> base::Task<base::Error> {
      co_return base::Error("refused");
    };
    auto handle = core::host::start(host_test::config(), core::host::EventSender(), std::move(w), std::move(loop));
    EXPECT_FALSE(handle.shared->pins.path());
    EXPECT_FALSE(handle.shared->grants.path());
    handle.shared->pins.remember(5, proto::SigningKey::generate().public_key());
    (void)handle.shared->grants.issue(proto::SigningKey::generate().public_key(), {}, false, 1000);
    host_test::settle(io);
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(HostModule, GrantsFileSitsBesideThePins) {
  EXPECT_EQ(core::host::grants_file(std::nullopt), std::nullopt);
  EXPECT_EQ(core::host::grants_file(std::filesystem::path("/cfg/tessaline/known-viewers.txt")),
            std::filesystem::path("/cfg/tessaline/reconnect-grants.txt"));
}

TEST(HostModule, UnixNowIsZeroBefore1970) {
  base::VirtualClock clock;
  clock.set_wall(base::Clock::Wall(std::chrono::seconds(1'700'000'123)));
  EXPECT_EQ(core::host::unix_now(clock), 1'700'000'123u);
  clock.set_wall(base::Clock::Wall(-std::chrono::seconds(5)));
  EXPECT_EQ(core::host::unix_now(clock), 0u);
}

TEST(HostModule, BroadcastOverForgetsTheHandoff) {
  base::Guarded<std::optional<core::host::HandedOff>> handoff("handoff", core::host::HandedOff{});
  core::host::broadcast_over(handoff);
  EXPECT_FALSE(*handoff.lock());
}
