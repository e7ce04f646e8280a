// AppState: its broken locks end only the call that meets them, and the cancel of viewer
// connection attempts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/program/app_state.hpp"
#include "app/program/commands_settings.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

namespace {

using json = nlohmann::json;
using tl_test::CommandClient;

std::shared_ptr<app::AppState> make_state(const std::filesystem::path& dir) {
  return std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                         app::Settings{}, app::account::Stored{});
}

class AppStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tl-app-state-" + std::to_string(::getpid()));
    state_ = make_state(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<app::AppState> state_;
};

TEST_F(AppStateTest, PathsAndLockTexts) {
  EXPECT_EQ(state_->settings_path, dir_ / "settings.json");
  EXPECT_EQ(state_->uploads_path, dir_ / "recording-uploads.json");
  EXPECT_EQ(state_->analysis_dir, dir_ / "cache" / "analysis");
  EXPECT_EQ(app::AppPaths::in(dir_, dir_ / "c").analysis_dir, dir_ / "c" / "analysis");
  EXPECT_EQ(state_->settings.name() + " lock", "settings lock");
  EXPECT_EQ(state_->settings_save.name() + " lock", "settings save lock");
  EXPECT_EQ(state_->account.name() + " lock", "account lock");
  EXPECT_EQ(state_->busy_tone.name() + " lock", "busy tone lock");
  EXPECT_EQ(state_->recent.name() + " lock", "recent lock");
  EXPECT_EQ(state_->recent_save.name() + " lock", "save lock");
  EXPECT_EQ(state_->pending_macs.name() + " lock", "macs lock");
  EXPECT_EQ(state_->history.name() + " lock", "history lock");
  EXPECT_EQ(state_->history_save.name() + " lock", "save lock");
}

TEST_F(AppStateTest, ABrokenSettingsLockEndsOnlyTheCallsThatTakeIt) {
  LogCapture log;
  app::shell::Application app(app::shell::Config{}, {"app-state-test"});
  ASSERT_TRUE(app.manage(state_));
  // A holder that fails unrecoverably breaks the lock for good.
  EXPECT_THROW(
      {
        auto s = state_->settings.lock();
        throw std::runtime_error("a failure while the settings were held");
      },
      std::runtime_error);
  ASSERT_TRUE(state_->settings.broken());

  asio::io_context io;
  auto call = [&](std::string name, json args) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(app::program_commands(), io.get_executor(), app, sent.call));
    return CommandClient::answer_of(sent);
  };
  // Every later access fails with the lock's text, and the call is answered with it.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"get_settings", json::object()}, {"set_close_to_tray", {{"enabled", false}}}}) {
    const auto a = call(name, args);
    ASSERT_TRUE(a.has_value()) << name;
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->body, "settings lock");
  }
  EXPECT_THROW((void)app::save_settings(*state_), base::LockBroken);
  EXPECT_TRUE(log.contains("settings lock"));
  // Calls that do not take it go on.
  const auto other = call("dev_autoconnect", json::object());
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->ok);
}

TEST_F(AppStateTest, CancellingConnectionAttempts) {
  auto& st = *state_;
  const auto first = st.next_attempt();
  EXPECT_EQ(first, 1u);
  EXPECT_FALSE(st.attempt_cancelled(first));

  // A watcher of the first attempt wakes on the cancel.
  asio::io_context io;
  std::optional<std::uint64_t> woke;
  const auto seen_version = st.connect_generation.version();
  tl_test::spawn(io, st.connect_generation.changed(seen_version),
                 [&](auto v) { woke = v ? std::optional(v->first) : std::nullopt; });
  st.cancel_connect();
  io.run();
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(*woke, first);
  EXPECT_TRUE(st.attempt_cancelled(first));

  // A second cancel without a new attempt cancels no attempt that exists, and stops no tone.
  st.busy_tone.lock()->attempt = 5;  // a tone of a later attempt (no ringer needed to see it kept)
  st.busy_tone.lock()->ringer.emplace();
  st.cancel_connect();
  EXPECT_TRUE(st.busy_tone.lock()->ringer.has_value());
  EXPECT_TRUE(st.attempt_cancelled(first));

  // An attempt that starts after the cancels is not cancelled.
  const auto later = st.next_attempt();
  EXPECT_GT(later, first);
  EXPECT_FALSE(st.attempt_cancelled(later));
  // Its cancel stops its tone.
  st.busy_tone.lock()->attempt = later;
  st.cancel_connect();
  EXPECT_TRUE(st.attempt_cancelled(later));
  EXPECT_FALSE(st.busy_tone.lock()->ringer.has_value());
}

}  // namespace
