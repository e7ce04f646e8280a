// The settings commands through the program's dispatcher, on a settings file in a scratch folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <system_error>

#include "app/program/commands_settings.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "base/clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using json = nlohmann::json;
using tl_test::CommandClient;

class SettingsCommands : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    state_->hooks.security_unlocked = [this](app::AppState&) -> base::Status {
      if (in_session_) return base::fail("locked_in_session");
      return {};
    };
    state_->hooks.sync_host_policy = [this](app::AppState& st) {
      auto s = st.settings.lock();
      host_told_.push_back(json{s->allow_capture, s->allow_privacy, s->password_only});
    };
    state_->hooks.spawn_share_history = [this](app::AppState&) { ++share_nudges_; };
    ASSERT_TRUE(app_.manage(state_));
  }

  tl_test::CommandAnswer call(std::string name, json args = json::object()) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(app::program_commands(), io_.get_executor(), app_, sent.call));
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  json settings() {
    auto a = call("get_settings");
    EXPECT_TRUE(a.ok);
    return a.body;
  }
  app::Settings stored() const { return app::settings::load(state_->settings_path); }
  void sign_in(std::optional<std::string> email) { state_->account.lock()->email = std::move(email); }

  LogCapture log_;
  base::VirtualClock clock_;
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"settings-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  bool in_session_ = false;
  std::vector<json> host_told_;
  int share_nudges_ = 0;
};

TEST_F(SettingsCommands, AFreshInstallation) {
  auto sent = CommandClient::make("get_settings", json::object());
  ASSERT_TRUE(app::dispatch::invoke(app::program_commands(), io_.get_executor(), app_, sent.call));
  const auto a = CommandClient::answer_of(sent);
  ASSERT_TRUE(a && a->ok);
  const json expected_viewer = json::parse(app::settings::to_compact_json(app::ViewerDefaults{}));
  const json expected = {
      {"unattended", false},     {"micDevice", nullptr},     {"speakerDevice", nullptr},
      {"viewer", expected_viewer}, {"shareHistory", false},  {"closeToTray", true},
      {"acceptIncoming", true},  {"allowCapture", true},     {"allowPrivacy", false},
      {"sessionGlow", true},     {"passwordOnly", false},    {"ringOnRequest", true},
      {"callSounds", true},      {"dialTones", true},        {"sessionSounds", true},
      {"incomingTone", "chime"}, {"outgoingTone", "modem56k"}, {"soundVolume", 80},
      {"sendDiagnostics", true}};
  EXPECT_EQ(a->body, expected);
  // In the order of the view.
  std::vector<std::string> keys;
  const auto view = app::settings_view(app::Settings{}, std::nullopt);
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"unattended", "micDevice", "speakerDevice", "viewer", "shareHistory",
                                            "closeToTray", "acceptIncoming", "allowCapture", "allowPrivacy",
                                            "sessionGlow", "passwordOnly", "ringOnRequest", "callSounds",
                                            "dialTones", "sessionSounds", "incomingTone", "outgoingTone",
                                            "soundVolume", "sendDiagnostics"}));
}

TEST_F(SettingsCommands, ThePasswordIsNeverShown) {
  state_->settings.lock()->unattended_password = "s3cret-Pass";
  const auto view = settings();
  EXPECT_EQ(view["unattended"], true);
  EXPECT_EQ(view.dump().find("s3cret-Pass"), std::string::npos);
}

TEST_F(SettingsCommands, SimpleSettersStoreAndSave) {
  struct Case {
    const char* command;
    const char* key;
    bool app::Settings::*field;
  };
  for (const Case& c : {Case{"set_session_glow", "sessionGlow", &app::Settings::session_glow},
                        Case{"set_close_to_tray", "closeToTray", &app::Settings::close_to_tray},
                        Case{"set_send_diagnostics", "sendDiagnostics", &app::Settings::send_diagnostics}}) {
    in_session_ = true;  // no guard on these
    const auto a = call(c.command, {{"enabled", false}});
    EXPECT_TRUE(a.ok) << c.command << a.body;
    EXPECT_EQ(a.body, nullptr);
    EXPECT_EQ(settings()[c.key], false) << c.command;
    EXPECT_FALSE(stored().*c.field) << c.command;
  }
  EXPECT_TRUE(host_told_.empty());
}

TEST_F(SettingsCommands, ViewerDefaultsAreReplacedWhole) {
  state_->settings.lock()->viewer.quality = "low";
  state_->settings.lock()->viewer.show_stats = false;
  ASSERT_TRUE(call("set_viewer_defaults", {{"defaults", {{"fps", 60}, {"unknown", 1}}}}).ok);
  app::ViewerDefaults expected;
  expected.fps = 60;
  EXPECT_EQ(state_->settings.lock()->viewer, expected);
  EXPECT_EQ(stored().viewer, expected);
  EXPECT_EQ(settings()["viewer"]["fps"], 60);
  // A record that does not read is refused before anything changes.
  const auto bad = call("set_viewer_defaults", {{"defaults", {{"fps", "fast"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.body.get<std::string>().starts_with("invalid args `defaults` for command `set_viewer_defaults`: "));
  EXPECT_EQ(stored().viewer, expected);
}

TEST_F(SettingsCommands, GuardedSettersAreRefusedInSessionAndTellTheHost) {
  in_session_ = true;
  for (const char* command : {"set_allow_capture", "set_allow_privacy", "set_password_only"}) {
    const auto a = call(command, {{"enabled", !std::string_view(command).ends_with("capture")}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "locked_in_session");
  }
  EXPECT_EQ(settings()["allowCapture"], true);
  EXPECT_EQ(settings()["passwordOnly"], false);
  EXPECT_FALSE(std::filesystem::exists(state_->settings_path));
  EXPECT_TRUE(host_told_.empty());

  in_session_ = false;
  EXPECT_TRUE(call("set_allow_capture", {{"enabled", false}}).ok);
  EXPECT_TRUE(call("set_allow_privacy", {{"enabled", true}}).ok);
  EXPECT_TRUE(call("set_password_only", {{"enabled", true}}).ok);
  EXPECT_EQ(host_told_, (std::vector<json>{{false, false, false}, {false, true, false}, {false, true, true}}));
  const auto s = stored();
  EXPECT_FALSE(s.allow_capture);
  EXPECT_TRUE(s.allow_privacy);
  EXPECT_TRUE(s.password_only);
}

TEST_F(SettingsCommands, ShareHistory) {
  const auto t0 = clock_.unix_seconds();
  auto since = [&] { return state_->settings.lock()->share_history_since; };
  auto account = [&] { return state_->settings.lock()->share_history_account; };

  // Address A: a stamp and A; again later: the first stamp stays.
  sign_in("a@example.org");
  ASSERT_TRUE(call("set_share_history", {{"on", true}}).ok);
  EXPECT_EQ(since(), static_cast<std::uint64_t>(t0));
  EXPECT_EQ(account(), "a@example.org");
  EXPECT_EQ(settings()["shareHistory"], true);
  clock_.advance(std::chrono::seconds(100));
  ASSERT_TRUE(call("set_share_history", {{"on", true}}).ok);
  EXPECT_EQ(since(), static_cast<std::uint64_t>(t0));

  // Address B: a new stamp and B.
  sign_in("b@example.org");
  EXPECT_EQ(settings()["shareHistory"], false);  // shared under another address
  ASSERT_TRUE(call("set_share_history", {{"on", true}}).ok);
  EXPECT_EQ(since(), static_cast<std::uint64_t>(t0 + 100));
  EXPECT_EQ(account(), "b@example.org");

  // No address: a stamp and no account, shown off.
  sign_in(std::nullopt);
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(call("set_share_history", {{"on", true}}).ok);
  EXPECT_EQ(since(), static_cast<std::uint64_t>(t0 + 105));
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(settings()["shareHistory"], false);

  // False clears both and still nudges the worker.
  sign_in("a@example.org");
  ASSERT_TRUE(call("set_share_history", {{"on", false}}).ok);
  EXPECT_EQ(since(), std::nullopt);
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(stored().share_history_since, std::nullopt);
  EXPECT_EQ(share_nudges_, 5);

  // Refused in session, nothing changes and no worker starts.
  in_session_ = true;
  const auto a = call("set_share_history", {{"on", true}});
  EXPECT_EQ(a.body, "locked_in_session");
  EXPECT_EQ(since(), std::nullopt);
  EXPECT_EQ(share_nudges_, 5);
}

// Writing the file fails with the system's text: the value stays in memory and is shown, the
// file keeps the old one, and what the host enforces follows what is shown. (A file size limit
// makes the write fail for any user, root included.)
TEST_F(SettingsCommands, AFailedSave) {
  ASSERT_TRUE(call("set_close_to_tray", {{"enabled", true}}).ok);
  const std::string before = read(state_->settings_path);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto closed = call("set_close_to_tray", {{"enabled", false}});
  const auto guarded = call("set_password_only", {{"enabled", true}});
  sign_in("a@example.org");
  const auto shared = call("set_share_history", {{"on", true}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  const std::string system_text = std::error_code(EFBIG, std::system_category()).message();
  for (const auto& a : {closed, guarded, shared}) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, system_text);
  }
  EXPECT_EQ(settings()["closeToTray"], false);
  EXPECT_EQ(settings()["passwordOnly"], true);
  EXPECT_EQ(read(state_->settings_path), before);
  // The host enforces what is shown; the sharing worker waits for a successful save.
  ASSERT_EQ(host_told_.size(), 1u);
  EXPECT_EQ(host_told_[0][2], true);
  EXPECT_EQ(share_nudges_, 0);
  // The next successful save writes everything.
  ASSERT_TRUE(call("set_session_glow", {{"enabled", false}}).ok);
  EXPECT_FALSE(stored().close_to_tray);
  EXPECT_TRUE(stored().password_only);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "settings.json") << e.path();
}

}  // namespace
