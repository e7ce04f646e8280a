// The recent-device commands and the viewer session's calls, through the dispatcher on a real
// shell application and the program's state on a scratch folder: what the pages are answered,
// what reaches "recent.json", and when "recent-changed" is sent.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/recent_commands.hpp"
#include "base/clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::RecentDevice;
using tl_test::CommandClient;

constexpr const char* kSecret = "Marker-Pa55word";

class RecentCommands : public tl_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::recent_changed_event, [this](const json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++told_;
    });
  }
  void TearDown() override {
    (void)told();
    ScratchDir::TearDown();
  }

  tl_test::CommandAnswer call(std::string name, json args = json::object()) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  // "recent-changed" events sent since the last look.
  int told() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::exchange(told_, 0);
  }
  void add(RecentDevice d) { state_->recent.lock()->push_back(std::move(d)); }
  app::RecentList stored() const { return app::recent::load(state_->recent_path, clock_); }
  json list() {
    auto a = call("recent_list");
    EXPECT_TRUE(a.ok);
    return a.body;
  }

  static RecentDevice device(std::uint64_t id, std::optional<std::string> password = std::nullopt) {
    RecentDevice d;
    d.id = id;
    d.host_name = "host";
    d.os = "Linux";
    d.last_connected = 10;
    d.key = "K" + std::to_string(id);
    d.password = std::move(password);
    return d;
  }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(1'700'000'000))};
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"recent-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  const std::span<const app::dispatch::Command> groups_[1] = {app::recent_commands()};
  const app::dispatch::Table table_{groups_};
  int told_ = 0;
};

TEST_F(RecentCommands, TheListShowsRowsWithoutKeysOrPasswords) {
  add(device(1, kSecret));
  auto wakeable = device(2);
  wakeable.alias = "Den";
  wakeable.macs = {"aa:bb"};
  add(wakeable);
  const json rows = list();
  const json want = json::array({{{"id", 1},
                                  {"alias", nullptr},
                                  {"hostName", "host"},
                                  {"os", "Linux"},
                                  {"lastConnected", 10},
                                  {"savedPassword", true},
                                  {"wakeable", false}},
                                 {{"id", 2},
                                  {"alias", "Den"},
                                  {"hostName", "host"},
                                  {"os", "Linux"},
                                  {"lastConnected", 10},
                                  {"savedPassword", false},
                                  {"wakeable", true}}});
  EXPECT_EQ(rows, want);
  std::vector<std::string> keys;
  const auto views = app::recent::views(*state_->recent.lock());
  for (const auto& [k, v] : views[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "alias", "hostName", "os", "lastConnected", "savedPassword", "wakeable"}));
  EXPECT_EQ(call("recent_macs", {{"id", 2}}).body, json::array({"aa:bb"}));
  EXPECT_EQ(call("recent_macs", {{"id", 3}}).body, json::array());
  EXPECT_EQ(told(), 0);
}

TEST_F(RecentCommands, RenameTrimsAndCutsTheAlias) {
  const std::string accented = "é";
  std::string seventy, sixty_four;
  for (int i = 0; i < 70; ++i) seventy += i % 2 ? "x" : accented;
  for (int i = 0; i < 64; ++i) sixty_four += i % 2 ? "x" : accented;
  const struct {
    std::string alias;
    json shown;
  } cases[] = {
      {"   ", nullptr}, {"  Büro \t", "Büro"}, {"\u3000Lab\u00a0", "Lab"}, {seventy, sixty_four}, {"", nullptr},
  };
  add(device(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    const auto a = call("recent_rename", {{"id", 1}, {"alias", c.alias}});
    EXPECT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, nullptr);
    EXPECT_EQ(list()[0]["alias"], c.shown);
    const auto on_disk = stored();
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].alias ? json(*on_disk[0].alias) : json(nullptr), c.shown);
    EXPECT_EQ(told(), 1);
  }
}

TEST_F(RecentCommands, RenamingAnUnknownDeviceFailsAndSavesNothing) {
  add(device(1));
  const auto a = call("recent_rename", {{"id", 2}, {"alias", "Den"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "unknown");
  EXPECT_FALSE(fs::exists(state_->recent_path));
  EXPECT_EQ(told(), 0);
}

TEST_F(RecentCommands, RemoveWritesAndTellsEvenWhenNothingWasThere) {
  add(device(1));
  add(device(2));
  EXPECT_TRUE(call("recent_remove", {{"id", 9}}).ok);
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(told(), 1);
  EXPECT_TRUE(call("recent_remove", {{"id", 1}}).ok);
  const auto on_disk = stored();
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].id, 2u);
  EXPECT_EQ(told(), 1);
}

TEST_F(RecentCommands, ForgettingAPasswordSavesOnlyWhenOneWasKept) {
  add(device(1));
  add(device(2, kSecret));
  for (std::uint64_t id : {1u, 7u}) {
    const auto a = call("recent_forget_password", {{"id", id}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, nullptr);
  }
  EXPECT_FALSE(fs::exists(state_->recent_path));
  EXPECT_EQ(told(), 0);

  EXPECT_TRUE(call("recent_forget_password", {{"id", 2}}).ok);
  EXPECT_EQ(list()[1]["savedPassword"], false);
  EXPECT_FALSE(stored()[1].password);
  EXPECT_EQ(told(), 1);
}

TEST_F(RecentCommands, TheSamePasswordAgainWritesNothing) {
  add(device(1, kSecret));
  EXPECT_TRUE(app::set_recent_password(app_, *state_, 1, kSecret));
  EXPECT_FALSE(fs::exists(state_->recent_path));
  EXPECT_EQ(told(), 0);
  EXPECT_TRUE(app::set_recent_password(app_, *state_, 1, "other"));
  EXPECT_EQ(stored()[0].password, "other");
  EXPECT_EQ(told(), 1);
}

TEST_F(RecentCommands, AddressesToldBeforeTheDeviceLandInItsRecord) {
  app::remember_macs(app_, *state_, 5, {"aa:bb", "cc:dd"});
  EXPECT_FALSE(fs::exists(state_->recent_path));
  EXPECT_EQ(told(), 0);
  app::remember_device(app_, *state_, 5, "K5", "studio", "Linux 6");
  EXPECT_EQ(told(), 1);
  const auto on_disk = stored();
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].macs, (std::vector<std::string>{"aa:bb", "cc:dd"}));
  EXPECT_EQ(on_disk[0].last_connected, 1'700'000'000u);
  EXPECT_EQ(on_disk[0].host_name, "studio");
  EXPECT_EQ(list()[0]["wakeable"], true);
  EXPECT_TRUE(state_->pending_macs.lock()->waiting.empty());
}

TEST_F(RecentCommands, AddressesAreWrittenOnlyWhenTheyChange) {
  add(device(1));
  app::remember_macs(app_, *state_, 1, {"aa", "bb"});
  EXPECT_EQ(told(), 1);
  fs::remove(state_->recent_path);
  app::remember_macs(app_, *state_, 1, {"aa", "bb"});
  EXPECT_FALSE(fs::exists(state_->recent_path));
  EXPECT_EQ(told(), 0);
  app::remember_macs(app_, *state_, 1, {"bb", "aa"});
  EXPECT_EQ(stored()[0].macs, (std::vector<std::string>{"bb", "aa"}));
  EXPECT_EQ(told(), 1);
}

// A folder where "recent.json" should be: every save fails, is logged and still told; only the
// forgetting of a password answers the failure, since the password is still on disk.
TEST_F(RecentCommands, AFailedSaveIsLoggedToldAndAnsweredByForget) {
  add(device(1, kSecret));
  fs::create_directories(state_->recent_path / "inside");
  LogCapture log;
  const auto renamed = call("recent_rename", {{"id", 1}, {"alias", "Den"}});
  EXPECT_TRUE(renamed.ok);
  EXPECT_EQ(told(), 1);
  const auto forgot = call("recent_forget_password", {{"id", 1}});
  EXPECT_FALSE(forgot.ok);
  EXPECT_EQ(told(), 1);
  std::vector<std::string> warned;
  for (const auto& l : log.lines())
    if (l.starts_with("[recent] cannot save: ")) warned.push_back(l.substr(0, l.find_last_not_of('\n') + 1));
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1], "[recent] cannot save: " + forgot.body.get<std::string>());
  EXPECT_FALSE(forgot.body.get<std::string>().empty());
  // The list keeps the changes.
  EXPECT_EQ(list()[0]["alias"], "Den");
  EXPECT_EQ(list()[0]["savedPassword"], false);
}

// Nothing the pages are answered, nothing logged, no error carries a saved password.
TEST_F(RecentCommands, NoSavedPasswordLeaves) {
  LogCapture log;
  add(device(1, kSecret));
  std::vector<std::string> seen;
  auto look = [&](const tl_test::CommandAnswer& a) { seen.push_back(a.body.dump()); };
  look(call("recent_list"));
  look(call("recent_macs", {{"id", 1}}));
  look(call("recent_rename", {{"id", 1}, {"alias", "Den"}}));
  look(call("recent_rename", {{"id", 1}, {"alias", 5}}));
  app::remember_device(app_, *state_, 1, "K1", "host", "Linux");
  fs::remove(state_->recent_path);
  fs::create_directories(state_->recent_path / "inside");
  look(call("recent_remove", {{"id", 2}}));
  look(call("recent_forget_password", {{"id", 1}}));
  EXPECT_EQ(state_->recent.lock()->front().password, std::nullopt);
  for (const auto& s : seen) EXPECT_EQ(s.find("Pa55word"), std::string::npos) << s;
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("Pa55word"), std::string::npos) << l;
  EXPECT_FALSE(log.lines().empty());
}

}  // namespace
