// The history window's commands through the dispatcher on a real shell application and the
// program's state on a scratch folder: what the pages are answered, what reaches "history.json"
// and when "history-changed" is sent.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/history/commands.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "app/testing/command_client.hpp"
#include "base/clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::history::Entry;
using tl_test::CommandClient;

class HistoryCommands : public tl_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::history_changed_event, [this](const json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++told_;
    });
  }

  tl_test::CommandAnswer call(std::string name, json args = json::object()) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  // The answer's text as the page receives it.
  std::string answer_text(std::string name) {
    auto sent = CommandClient::make(std::move(name), json::object());
    std::string text;
    sent.state->sink = [&text](unsigned, const char*, const app::shell::Bytes& bytes) {
      text.assign(bytes.begin(), bytes.end());
    };
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    return text;
  }
  int told() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::exchange(told_, 0);
  }
  static Entry entry(std::uint64_t id, std::optional<std::uint64_t> ended = 20) {
    Entry e;
    e.id = id;
    e.peer_id = 100 + id;
    e.peer_name = "peer";
    e.started = 10;
    e.ended = ended;
    return e;
  }
  void set(app::history::List list) { *state_->history.lock() = std::move(list); }
  std::vector<std::uint64_t> ids_on_disk() {
    std::vector<std::uint64_t> ids;
    for (const auto& e : app::history::load(state_->history_path)) ids.push_back(e.id);
    return ids;
  }
  std::string file() { return read(state_->history_path); }

  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"history-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  const std::span<const app::dispatch::Command> groups_[1] = {app::history_commands()};
  const app::dispatch::Table table_{groups_};
  int told_ = 0;
};

// An entry with nothing recorded: every key there, in order, null where absent; an event with
// a null detail has no "detail".
TEST_F(HistoryCommands, TheListGivesEveryKeyInItsOrder) {
  Entry bare = entry(7, std::nullopt);
  bare.events.push_back({11, "clipboard", nullptr});
  set({bare});
  const auto text = answer_text("history_list");
  EXPECT_EQ(text, app::history::to_file_text({bare}));
  EXPECT_EQ(text,
            R"([{"id":7,"direction":"outgoing","peerId":107,"peerName":"peer","started":10,"ended":null,)"
            R"("endReason":null,"permissions":null,"unattended":false,"files":[],"inputEvents":0,)"
            R"("foldersBrowsed":0,"sound":false,"microphone":false,"screenshots":0,"shared":false,)"
            R"("shareTo":null,"events":[{"at":11,"kind":"clipboard"}],"auditTo":null,"audited":false}])");
  EXPECT_EQ(told(), 0);
}

TEST_F(HistoryCommands, RemoveTakesEveryEntryWithTheIdAndAlwaysSaves) {
  set({entry(3), entry(2), entry(3), entry(1)});
  ASSERT_TRUE(call("history_remove", {{"id", 3}}).ok);
  EXPECT_EQ(ids_on_disk(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(told(), 1);
  // An id nobody has: the file is written again all the same, and the pages are told.
  fs::remove(state_->history_path);
  ASSERT_TRUE(call("history_remove", {{"id", 99}}).ok);
  EXPECT_EQ(ids_on_disk(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(told(), 1);
  EXPECT_FALSE(call("history_remove", {{"id", "x"}}).ok);
  EXPECT_EQ(told(), 0);
}

TEST_F(HistoryCommands, ClearKeepsTheRunningSessionsEntries) {
  set({entry(4, std::nullopt), entry(3), entry(2, std::nullopt), entry(1)});
  *state_->host_entry.lock() = 4;
  *state_->viewer_entry.lock() = 2;
  ASSERT_TRUE(call("history_clear").ok);
  EXPECT_EQ(ids_on_disk(), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(told(), 1);
  *state_->host_entry.lock() = std::nullopt;
  ASSERT_TRUE(call("history_clear").ok);
  EXPECT_EQ(ids_on_disk(), (std::vector<std::uint64_t>{2}));
  *state_->viewer_entry.lock() = std::nullopt;
  ASSERT_TRUE(call("history_clear").ok);
  EXPECT_EQ(file(), "[]");
  EXPECT_EQ(told(), 2);
}

// A folder where "history.json" should be: the commands still succeed, the failure is logged,
// the pages are told, and the list in memory keeps the change.
TEST_F(HistoryCommands, AFailedSaveIsLoggedAndStillTold) {
  set({entry(2), entry(1)});
  fs::create_directories(state_->history_path / "inside");
  LogCapture log;
  EXPECT_TRUE(call("history_remove", {{"id", 1}}).ok);
  EXPECT_TRUE(call("history_clear").ok);
  EXPECT_EQ(told(), 2);
  int warned = 0;
  for (const auto& l : log.lines())
    if (l.starts_with("[history] cannot save: ") && l.size() > 25) ++warned;
  EXPECT_EQ(warned, 2);
  EXPECT_EQ(call("history_list").body, json::array());
}

}  // namespace
