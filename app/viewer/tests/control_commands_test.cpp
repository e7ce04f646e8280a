// The viewer's control commands through the dispatcher, against a session handle whose messages
// land on a real outbox: the management request each action and target make, what a held
// session drops, the input count, argument errors, and the page's log line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/viewer_rig.hpp"
#include "app/viewer/control_commands.hpp"
#include "base/runtime.hpp"
#include "proto/session.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using json = nlohmann::json;
using proto::ManageAction;
using proto::ViewerMsg;
using tl_test::CommandClient;
namespace ma = proto::manage_action;

class ControlCommands : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    ASSERT_TRUE(app_.manage(state_));
  }
  void TearDown() override { state_->viewer.lock()->reset(); }

  tl_test::CommandAnswer call(const std::string& name, json args = json::object()) {
    auto sent = CommandClient::make(name, std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call)) << name;
    io_.restart();
    io_.poll();
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  std::uint64_t inputs() { return (*state_->session_counts.lock())->inputs.load(); }

  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"control-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  viewer_rig::Session session_{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  const std::span<const app::dispatch::Command> groups_[1] = {app::control_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST(ManageAction, ActionsAndTargets) {
  using T = std::optional<std::string>;
  struct Case {
    std::string action;
    T target;
    T args;
    std::variant<ManageAction, std::string> made;  // the request, or the failure's text
  };
  const std::vector<Case> cases = {
      {"restart", std::nullopt, std::nullopt, ManageAction{ma::Restart{}}},
      {"restart", "anything", std::nullopt, ManageAction{ma::Restart{}}},
      {"processes", std::nullopt, std::nullopt, ManageAction{ma::Processes{}}},
      {"processes", "+42", std::nullopt, ManageAction{ma::Kill{42}}},
      {"processes", "4294967295", std::nullopt, ManageAction{ma::Kill{4294967295u}}},
      {"processes", "007", std::nullopt, ManageAction{ma::Kill{7}}},
      {"processes", "-1", std::nullopt, "bad_target"},
      {"processes", "", std::nullopt, "bad_target"},
      {"processes", "+", std::nullopt, "bad_target"},
      {"processes", "-", std::nullopt, "bad_target"},
      {"processes", "42 ", std::nullopt, "bad_target"},
      {"processes", " 42", std::nullopt, "bad_target"},
      {"processes", "++42", std::nullopt, "bad_target"},
      {"processes", "4294967296", std::nullopt, "bad_target"},
      {"processes", "99999999999999999999999", std::nullopt, "bad_target"},
      {"programs", std::nullopt, std::nullopt, ManageAction{ma::Programs{}}},
      {"programs", " Some App ", std::nullopt, ManageAction{ma::Uninstall{" Some App "}}},
      {"drivers", "x", std::nullopt, ManageAction{ma::RemoveDriver{"x"}}},
      {"drivers", std::nullopt, std::nullopt, ManageAction{ma::Drivers{}}},
      {"upgrades", std::nullopt, std::nullopt, ManageAction{ma::Upgrades{}}},
      {"upgrades", "a\r\n\n  b  ", std::nullopt, ManageAction{ma::Upgrade{{"a", "b"}}}},
      {"upgrades", "z\ny\n", std::nullopt, ManageAction{ma::Upgrade{{"z", "y"}}}},
      {"upgrades", " \r\n", std::nullopt, ManageAction{ma::Upgrade{{}}}},
      {"install", std::nullopt, "ignored", ManageAction{ma::Installers{}}},
      {"install", "setup.sh", std::nullopt, ManageAction{ma::RunInstaller{"setup.sh", ""}}},
      {"install", "setup.sh", "--quiet", ManageAction{ma::RunInstaller{"setup.sh", "--quiet"}}},
      {"privacy", "on", std::nullopt, ManageAction{ma::Privacy{true}}},
      {"privacy", "off", std::nullopt, ManageAction{ma::Privacy{false}}},
      {"privacy", "On", std::nullopt, "unknown_action"},
      {"privacy", std::nullopt, std::nullopt, "unknown_action"},
      {"wake", "aa-bb-cc-dd-ee-ff", std::nullopt, ManageAction{ma::Wake{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}}},
      {"wake", "AA:BB:CC:DD:EE:FF", std::nullopt, ManageAction{ma::Wake{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}}},
      {"wake", "aabbccddeeff", std::nullopt, ManageAction{ma::Wake{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}}},
      {"wake", " 01.23.45.67.89.0a\t", std::nullopt, ManageAction{ma::Wake{{0x01, 0x23, 0x45, 0x67, 0x89, 0x0a}}}},
      {"wake", "aa bb cc dd ee ff", std::nullopt, "bad_target"},
      {"wake", "aabbccddeef", std::nullopt, "bad_target"},
      {"wake", "aabbccddeefg", std::nullopt, "bad_target"},
      {"wake", std::nullopt, std::nullopt, "unknown_action"},
      {"Restart", std::nullopt, std::nullopt, "unknown_action"},
      {"", std::nullopt, std::nullopt, "unknown_action"},
      {"shutdown", "now", std::nullopt, "unknown_action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " / " + c.target.value_or("(none)"));
    const auto made = app::manage_action(c.action, c.target, c.args);
    if (const auto* want = std::get_if<ManageAction>(&c.made)) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(made->index(), want->index());
      EXPECT_EQ(*made, *want);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), std::get<std::string>(c.made));
    }
  }
}

TEST_F(ControlCommands, ManageRefusesWithoutASessionAndQueuesNothingForALaterOne) {
  const json bad = {{"id", 1}, {"action", "wake"}, {"target", "aa bb cc dd ee ff"}, {"args", nullptr}};
  EXPECT_EQ(call("viewer_manage", bad).body, "bad_target");
  const json unknown = {{"id", 1}, {"action", "Restart"}, {"target", nullptr}, {"args", nullptr}};
  EXPECT_EQ(call("viewer_manage", unknown).body, "unknown_action");
  const json good = {{"id", 2}, {"action", "processes"}, {"target", "+42"}, {"args", nullptr}};
  const auto answer = call("viewer_manage", good);
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.body.is_null());

  session_.install(*state_);
  EXPECT_TRUE(session_.sent().empty()) << "nothing waited for the session";
  EXPECT_EQ(call("viewer_manage", unknown).body, "unknown_action");
  EXPECT_TRUE(call("viewer_manage", good).ok);
  const auto sent = session_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (ViewerMsg{ViewerMsg::Manage{2, ManageAction{ma::Kill{42}}}}));
}

TEST_F(ControlCommands, HeldSessionDropsInputCtrlAltDelAndManagement) {
  struct Case {
    const char* command;
    json args;
    ViewerMsg sent;
    bool held_drops;
  };
  const std::vector<Case> cases = {
      {"viewer_input", {{"event", {{"PointerMove", {{"x", 0.25}, {"y", 0.5}}}}}},
       ViewerMsg{ViewerMsg::Input{proto::InputEvent{proto::InputEvent::PointerMove{0.25f, 0.5f}}}}, true},
      {"viewer_input", {{"event", {{"Key", {{"key", "KeyA"}, {"down", true}}}}}},
       ViewerMsg{ViewerMsg::Input{proto::InputEvent{proto::InputEvent::Key{"KeyA", true}}}}, true},
      {"viewer_ctrl_alt_del", json::object(), ViewerMsg{ViewerMsg::CtrlAltDel{}}, true},
      {"viewer_manage", {{"id", 9}, {"action", "privacy"}, {"target", "off"}, {"args", nullptr}},
       ViewerMsg{ViewerMsg::Manage{9, ManageAction{ma::Privacy{false}}}}, true},
      {"viewer_list_windows", json::object(), ViewerMsg{ViewerMsg::ListWindows{}}, false},
      {"viewer_show_window", {{"id", 4294967295u}}, ViewerMsg{ViewerMsg::ShowWindow{4294967295u}}, false},
      {"viewer_list_apps", json::object(), ViewerMsg{ViewerMsg::ListApps{}}, false},
      {"viewer_open_app", {{"id", 12}}, ViewerMsg{ViewerMsg::OpenApp{12}}, false},
      {"viewer_app_only", {{"on", true}}, ViewerMsg{ViewerMsg::AppOnly{true}}, false},
      {"viewer_quit_shown", json::object(), ViewerMsg{ViewerMsg::QuitShown{}}, false},
      {"viewer_watch_text_focus", json::object(), ViewerMsg{ViewerMsg::WatchTextFocus{}}, false},
  };
  // Without a session every command answers null and nothing is kept for later.
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    EXPECT_TRUE(a.ok && a.body.is_null()) << c.command << ": " << a.body;
  }
  session_.install(*state_);
  EXPECT_TRUE(session_.sent().empty());
  for (const bool held : {false, true}) {
    session_.cells->held.store(held);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + (held ? " held" : ""));
      const auto a = call(c.command, c.args);
      EXPECT_TRUE(a.ok && a.body.is_null()) << a.body;
      const auto sent = session_.sent();
      if (held && c.held_drops) {
        EXPECT_TRUE(sent.empty());
      } else {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.sent);
      }
    }
  }
}

TEST_F(ControlCommands, EveryInputIsCountedIntoTheRunningSessionsRecord) {
  const json move = {{"event", {{"PointerMove", {{"x", 0.5}, {"y", 0.5}}}}}};
  EXPECT_TRUE(call("viewer_input", move).ok);
  EXPECT_EQ(inputs(), 1u) << "counted with no session";
  session_.install(*state_);
  session_.cells->held.store(true);
  EXPECT_TRUE(call("viewer_input", move).ok);
  EXPECT_EQ(inputs(), 2u) << "counted while held";
  EXPECT_TRUE(session_.sent().empty());

  // A fresh record for the next session: the earlier one keeps its figure.
  const auto earlier = *state_->session_counts.lock();
  *state_->session_counts.lock() = std::make_shared<app::SessionCounts>();
  session_.cells->held.store(false);
  EXPECT_TRUE(call("viewer_input", move).ok);
  EXPECT_EQ(inputs(), 1u);
  EXPECT_EQ(earlier->inputs.load(), 2u);
  EXPECT_EQ(session_.sent().size(), 1u);
}

TEST_F(ControlCommands, ACongestedLaneKeepsKeysAndButtonsAndDropsTheRest) {
  session_.install(*state_);
  int filled = 0;
  while (session_.lanes.first.try_send(core::outbox::Lane::Control, ViewerMsg{ViewerMsg::LocalCursor{}})) ++filled;
  ASSERT_GT(filled, 0);
  const json key = {{"event", {{"Key", {{"key", "Enter"}, {"down", true}}}}}};
  const json button = {{"event", {{"PointerButton", {{"button", "Right"}, {"down", false}}}}}};
  const json move = {{"event", {{"PointerMove", {{"x", 0.1}, {"y", 0.2}}}}}};
  const json wheel = {{"event", {{"Wheel", {{"dx", 0}, {"dy", -120}}}}}};
  for (const auto& e : {move, key, wheel, button}) EXPECT_TRUE(call("viewer_input", e).ok);
  EXPECT_TRUE(call("viewer_list_windows").ok);
  EXPECT_EQ(inputs(), 4u);

  // The lane drains: the kept input follows, in its order; nothing else does.
  std::vector<ViewerMsg> got;
  for (int i = 0; i < 5000 && got.size() < std::size_t(filled) + 2; ++i) {
    for (auto& m : session_.sent()) got.push_back(std::move(m));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& m : session_.sent()) got.push_back(std::move(m));
  ASSERT_EQ(got.size(), std::size_t(filled) + 2);
  EXPECT_EQ(got[std::size_t(filled)], (ViewerMsg{ViewerMsg::Input{proto::InputEvent{proto::InputEvent::Key{"Enter", true}}}}));
  EXPECT_EQ(got[std::size_t(filled) + 1],
            (ViewerMsg{ViewerMsg::Input{proto::InputEvent{proto::InputEvent::PointerButton{proto::MouseButton::Right, false}}}}));
}

TEST_F(ControlCommands, BadArgumentsFailBeforeAnythingHappens) {
  session_.install(*state_);
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"viewer_show_window", {{"id", -1}}, "id"},
      {"viewer_open_app", {{"id", 1.5}}, "id"},
      {"viewer_open_app", json::object(), "id"},
      {"viewer_manage", {{"id", -3}, {"action", "restart"}, {"target", nullptr}, {"args", nullptr}}, "id"},
      {"viewer_manage", {{"id", 3}, {"target", nullptr}, {"args", nullptr}}, "action"},
      {"viewer_app_only", {{"on", "yes"}}, "on"},
      {"viewer_input", {{"event", {{"Jump", json::object()}}}}, "event"},
      {"viewer_input", {{"event", "PointerMove"}}, "event"},
      {"viewer_note", {{"kind", "k"}, {"value", 2.5}}, "value"},
      {"viewer_note", {{"kind", "k"}, {"value", -1}}, "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.body.is_string());
    EXPECT_TRUE(a.body.get<std::string>().starts_with(
        fmt::format("invalid args `{}` for command `{}`", c.key, c.command)))
        << a.body;
  }
  EXPECT_TRUE(session_.sent().empty());
  EXPECT_EQ(inputs(), 0u) << "a refused input is not counted";
}

TEST_F(ControlCommands, NoteWritesOnePrintableLineAtWarning) {
  LogCapture log;
  spdlog::default_logger()->set_level(spdlog::level::warn);
  std::string long_kind;
  for (int i = 0; i < 200; ++i) long_kind.push_back(char('!' + i % 94));
  struct Case {
    std::string kind;
    std::uint32_t value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {long_kind, 4294967295u, "[viewer] webview: " + long_kind.substr(0, 80) + " (4294967295)"},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", 7, "[viewer] webview:  (7)"},
      {"decoder behind,\n\tframes dropped \x7f\x01ok", 0, "[viewer] webview: decoder behind,frames dropped ok (0)"},
  };
  for (const auto& c : cases) {
    const auto a = call("viewer_note", {{"kind", c.kind}, {"value", c.value}});
    EXPECT_TRUE(a.ok && a.body.is_null());
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.line + "\n");
  EXPECT_EQ(log.lines(), want);
  // Not louder than a warning either.
  spdlog::default_logger()->set_level(spdlog::level::err);
  EXPECT_TRUE(call("viewer_note", {{"kind", "quiet"}, {"value", 1}}).ok);
  EXPECT_EQ(log.lines().size(), cases.size());
}

}  // namespace
