// The connect cooldown on a virtual clock: the waits of a run of failures, the one-minute window,
// the ten quiet minutes, the rounding of the seconds left, and `viewer_cooldown` as the pages
// call it.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/cooldown.hpp"
#include "base/clock.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using app::Cooldown;

class CooldownTest : public ::testing::Test {
 protected:
  void fail_three(std::chrono::milliseconds apart = 1s) {
    for (int i = 0; i < 3; ++i) {
      if (i > 0) clock_.advance(apart);
      cd_.failed(clock_.now());
    }
  }
  [[nodiscard]] std::uint64_t left() const { return cd_.seconds_left(clock_.now()); }

  base::VirtualClock clock_;
  Cooldown cd_;
};

TEST_F(CooldownTest, WaitsDoubleUpToFiveMinutes) {
  EXPECT_EQ(left(), 0u);
  for (std::uint64_t want : {15, 30, 60, 120, 240, 300, 300}) {
    cd_.failed(clock_.now());
    cd_.failed(clock_.now());
    EXPECT_EQ(left(), 0u) << "two failures set no wait";
    clock_.advance(2s);
    cd_.failed(clock_.now());
    EXPECT_EQ(left(), want);
    clock_.advance(std::chrono::seconds(want));
    EXPECT_EQ(left(), 0u);
  }
}

TEST_F(CooldownTest, OnlyFailuresWithinAMinuteCount) {
  cd_.failed(clock_.now());
  clock_.advance(30s);
  cd_.failed(clock_.now());
  clock_.advance(31s);  // the first is now 61 s old
  cd_.failed(clock_.now());
  EXPECT_EQ(left(), 0u);
  // The second and third are still inside the window: one more sets the wait.
  clock_.advance(1s);
  cd_.failed(clock_.now());
  EXPECT_EQ(left(), 15u);
}

TEST_F(CooldownTest, TenQuietMinutesClearTheLevel) {
  fail_three();
  clock_.advance(15s);
  fail_three();
  EXPECT_EQ(left(), 30u);
  clock_.advance(11min);
  fail_three();
  EXPECT_EQ(left(), 15u);
}

TEST_F(CooldownTest, SecondsLeftRoundUp) {
  fail_three();
  clock_.advance(800ms);  // 14.2 s left
  EXPECT_EQ(left(), 15u);
  clock_.advance(13900ms);  // 0.3 s left
  EXPECT_EQ(left(), 1u);
  clock_.advance(300ms);
  EXPECT_EQ(left(), 0u);
}

TEST_F(CooldownTest, ResetClearsFailuresAndLevel) {
  fail_three();
  clock_.advance(15s);
  cd_.failed(clock_.now());
  cd_.failed(clock_.now());
  cd_.reset();
  EXPECT_EQ(left(), 0u);
  cd_.failed(clock_.now());
  EXPECT_EQ(left(), 0u) << "the failures before the reset are gone";
  cd_.failed(clock_.now());
  cd_.failed(clock_.now());
  EXPECT_EQ(left(), 15u) << "the level is back to the first wait";

  cd_.reset();
  EXPECT_EQ(left(), 0u) << "a running wait ends too";
}

TEST(CooldownCounts, CodesThatCount) {
  struct Case {
    const char* code;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"busy", true},           {"rejected", true},       {"no_answer", true},          {"try_later", true},
      {"locked_out", true},     {"host_offline", true},   {"bad_identity", true},       {"password_only", true},
      {"wrong_password", true}, {"cancelled", false},     {"access_denied", false},     {"p2p_failed", false},
      {"server_unreachable", false}, {"server_untrusted", false}, {"connection_lost", false}, {"unknown", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::cooldown::counts_for(c.code, false), c.counts) << c.code;
    EXPECT_FALSE(app::cooldown::counts_for(c.code, true)) << c.code << " with grant";
  }
}

class CooldownCommand : public tl_test::ScratchDir {};

TEST_F(CooldownCommand, AnswersTheSecondsLeftNow) {
  base::VirtualClock clock;
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                               app::Settings{}, app::account::Stored{});
  state->clock = &clock;
  app::shell::Application application{app::shell::Config{}, {"cooldown-test"}};
  ASSERT_TRUE(application.manage(state));
  asio::io_context io;
  const std::span<const app::dispatch::Command> groups[] = {app::connect_commands()};
  const app::dispatch::Table table(groups);
  auto ask = [&] {
    auto sent = tl_test::CommandClient::make("viewer_cooldown", nlohmann::json::object());
    EXPECT_TRUE(app::dispatch::invoke(table, io.get_executor(), application, sent.call));
    auto a = tl_test::CommandClient::answer_of(sent);
    EXPECT_TRUE(a && a->ok);
    return a ? a->body : nlohmann::json();
  };
  EXPECT_EQ(ask(), 0);
  for (int i = 0; i < 3; ++i) state->cooldown.lock()->failed(clock.now());
  EXPECT_EQ(ask(), 15);
  clock.advance(5500ms);
  EXPECT_EQ(ask(), 10);
}

}  // namespace
