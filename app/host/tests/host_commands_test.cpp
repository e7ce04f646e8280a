// The host's commands with a scripted host core: the unattended password, the lock while a
// session is shown, requests still being decided, switching incoming connections, a new key, a
// restart, and what reaches the running host when the settings cannot be saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program/commands_settings.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/host_rig.hpp"

namespace {

using json = nlohmann::json;
using core::host::HostEvent;
using tl_test::CommandClient;

class HostCommands : public tl_test::HostRig {
protected:
  void SetUp() override {
    HostRig::SetUp();
    state_->hooks.security_unlocked = [](app::AppState& st) { return app::security_unlocked(st); };
    state_->hooks.sync_host_policy = [](app::AppState& st) { app::sync_host_policy(st); };
    app::start_host(app_, *state_);
    settle();
  }
  tl_test::CommandAnswer call(const std::string& name, json args = json::object()) {
    auto sent = CommandClient::make(name, std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call)) << name;
    settle();
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  [[nodiscard]] std::optional<std::string> host_password() const { return *shared_->password.lock(); }
  void enter_session() {
    host_sends(HostEvent::SessionStarted{"v", 1, {}, false});
    ASSERT_EQ(status()["kind"], "inSession");
  }
  // Makes every later save of the settings fail.
  void break_settings_file() {
    std::filesystem::remove(state_->settings_path);
    std::filesystem::create_directories(state_->settings_path);
  }

  const std::span<const app::dispatch::Command> groups_[2] = {app::host_commands(), app::settings_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(HostCommands, UnattendedPasswordNeedsFourCharacters) {
  struct Case {
    json given;
    std::optional<std::string> error;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"abc", "password_too_short", "before"},
      {"\u00e4\u00f6\u00fc", "password_too_short", "before"},  // six bytes, three characters
      {"abcd", std::nullopt, "abcd"},
      {"", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    ASSERT_TRUE(call("set_unattended_password", {{"password", "before"}}).ok);
    const auto answer = call("set_unattended_password", {{"password", c.given}});
    EXPECT_EQ(answer.ok, !c.error);
    if (c.error) {
      EXPECT_EQ(answer.body, *c.error);
    }
    EXPECT_EQ(state_->settings.lock()->unattended_password, c.stored);
    EXPECT_EQ(host_password(), c.stored);
    EXPECT_EQ(call("host_info").body["unattended"], c.stored.has_value());
  }
}

TEST_F(HostCommands, ASessionShownLocksTheSecuritySettings) {
  call("set_unattended_password", {{"password", "secret"}});
  enter_session();
  const auto new_id = shared_->new_id.value();
  const std::vector<std::pair<std::string, json>> locked = {
      {"set_unattended_password", {{"password", nullptr}}},
      {"set_accept_incoming", {{"enabled", false}}},
      {"host_new_key", json::object()},
      {"set_password_only", {{"enabled", true}}},
  };
  for (const auto& [name, args] : locked) {
    const auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.body, "locked_in_session") << name;
  }
  const auto answer = call("host_new_id");
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.body.is_null());
  EXPECT_EQ(shared_->new_id.value(), new_id);
  EXPECT_EQ(host_password(), "secret");
  EXPECT_TRUE(state_->settings.lock()->accept_incoming);
  EXPECT_FALSE(shared_->password_only.load());
  EXPECT_TRUE(calls_.empty() || calls_.back() != "restart");
}

TEST_F(HostCommands, StillDecidingAnswers120OnlyForAnOpenRequest) {
  core::host::SignalSender deciding;
  shared_->deciding_senders.lock()->emplace(7, deciding);
  EXPECT_EQ(call("host_still_deciding", {{"requestId", 7}}).body, 120);
  shared_->deciding_senders.lock()->erase(7);  // answered
  EXPECT_TRUE(call("host_still_deciding", {{"requestId", 7}}).body.is_null());
}

TEST_F(HostCommands, TheSameIncomingSettingChangesNothing) {
  const auto generation = state_->host_generation.load();
  take("host-status");
  EXPECT_TRUE(call("set_accept_incoming", {{"enabled", true}}).ok);
  EXPECT_FALSE(std::filesystem::exists(state_->settings_path)) << "not saved";
  EXPECT_EQ(state_->host_generation.load(), generation);
  EXPECT_EQ(configs_.size(), 1u);
  EXPECT_TRUE(take("host-status").empty());
}

TEST_F(HostCommands, IncomingOffStopsTheHostEvenWhenTheSaveFails) {
  state_->settings.lock()->last_id = 123456789;
  break_settings_file();
  const auto answer = call("set_accept_incoming", {{"enabled", false}});
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(state_->host.lock()->has_value());
  EXPECT_EQ(status(), json::parse(R"({"kind":"disabled","id":"123-456-789"})"));
  EXPECT_EQ(take("host-status").back(), status());
  EXPECT_EQ(shared_->kick.value(), 1u) << "the running sessions end";
}

TEST_F(HostCommands, AClearedPasswordIsRefusedEvenWhenTheSaveFails) {
  call("set_unattended_password", {{"password", "secret"}});
  break_settings_file();
  EXPECT_FALSE(call("set_unattended_password", {{"password", nullptr}}).ok);
  EXPECT_EQ(host_password(), std::nullopt);
}

TEST_F(HostCommands, ReconnectStartsANewHostAndSilencesTheOldPump) {
  const auto generation = state_->host_generation.load();
  auto old_events = events_;
  auto old_shared = shared_;
  call("set_unattended_password", {{"password", "secret"}});
  EXPECT_TRUE(call("host_reconnect").ok);
  EXPECT_EQ(state_->host_generation.load(), generation + 1);
  EXPECT_EQ(configs_, (std::vector<std::optional<std::string>>{std::nullopt, "secret"}));
  EXPECT_EQ(old_shared->kick.value(), 1u) << "the old host was stopped";
  take("host-status");
  old_events.try_send(HostEvent::Online{5});
  host_sends(HostEvent::Connecting{});
  EXPECT_EQ(take("host-status"), std::vector<json>{json::parse(R"({"kind":"connecting"})")});
}

TEST_F(HostCommands, ANewKeyForgetsTheIdAndRestarts) {
  const auto key = state_->config_dir / "host.key";
  state_->settings.lock()->last_id = 123456789;
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_TRUE(call("host_new_key").ok);
  EXPECT_TRUE(std::filesystem::exists(key));
  EXPECT_FALSE(state_->settings.lock()->last_id.has_value());
  EXPECT_FALSE(state_->host.lock()->has_value());
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "restart"), 1);
}

TEST_F(HostCommands, MutingAndKickingReachTheRunningHost) {
  call("host_set_viewer_muted", {{"muted", true}});
  EXPECT_EQ(shared_->viewer_volume->load(), 0.0f);
  call("host_set_viewer_muted", {{"muted", false}});
  EXPECT_EQ(shared_->viewer_volume->load(), 1.0f);
  call("host_disconnect_viewer");
  EXPECT_EQ(shared_->kick.value(), 1u);
  call("set_password_only", {{"enabled", true}});
  EXPECT_TRUE(shared_->password_only.load());
}

}  // namespace
