// Input on the session view's picture in the real shell window: keys typed and a click made by
// xdotool on the X display reach the stand-in of the program's viewer commands as the expected
// input events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using app::shell::Call;

json view_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(180)); }

bool pump_view(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(180)) {
  return tl_test::pump_until(done, timeout);
}

// The viewer commands of one session, with the input events the page sends kept in order.
struct InputStandIn : tl_test::ScriptedSession {
  std::vector<json> inputs;

  InputStandIn() {
    settings = {{"viewer", {{"toolbar", "right"}, {"statsGraph", true}}}};
    recent = json::array({{{"id", 123456789}, {"alias", "Office"}}});
    own = [this](const Call& call) {
      if (call.command() != "viewer_input") return false;
      inputs.push_back(call.args().value("event", json()));
      call.reply(nullptr);
      return true;
    };
  }
};

// "Shift↓", "H↑", "Left↓", "move 0.50,0.50".
std::string input_text(const json& e) {
  if (e.contains("Key")) return e["Key"].value("key", "") + (e["Key"].value("down", false) ? "↓" : "↑");
  if (e.contains("PointerButton"))
    return e["PointerButton"].value("button", "") + (e["PointerButton"].value("down", false) ? "↓" : "↑");
  if (e.contains("PointerMove")) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "move %.2f,%.2f", e["PointerMove"].value("x", -1.0), e["PointerMove"].value("y", -1.0));
    return buf;
  }
  return e.dump();
}

TEST_F(EmbeddedPages, SessionInputTypedKeysAndClickReachTheHost) {
  const fs::path clip = tl_test::binary_dir() / "test-output" / "session-input-fixture";
  ASSERT_TRUE(tl_test::make_clips(clip, "blue320")) << "the clip could not be made";

  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1000, 700)), {"pages-session-input-test"});
  InputStandIn viewer;
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  bool painted = false;
  json box;
  std::vector<std::string> clicked;
  std::vector<std::string> typed;
  std::string window;

  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    const bool connected = viewer.connect_page(view);
    if (!connected) {
      app.exit(1);
      return;
    }
    viewer.send({{"kind", "hello"}, {"hostName", "Build box"}, {"os", "linux"}, {"fingerprint", ""}, {"historyStarted", nullptr}});
    viewer.send({{"kind", "permissions"},
                 {"permissions", {{"control", true}, {"download", true}, {"upload", true}, {"sound", true}, {"microphone", true}, {"admin", true}}}});
    painted = viewer.play_until_painted(view, clip, "blue320");
    if (!painted) {
      app.exit(1);
      return;
    }
    // the picture's rectangle in the window: the 320 × 240 picture placed in its box, read once
    // the window has fitted itself to the picture and kept its size for a moment
    json last;
    for (int i = 0; i < 40 && !(box.is_object() && box == last); ++i) {
      tl_test::settle(500ms);
      last = std::exchange(box, view_js(view, R"(
        const b = document.querySelector('[data-picture-box]').getBoundingClientRect();
        const s = Math.min(b.width / 320, b.height / 240);
        return { x: b.left + (b.width - 320 * s) / 2, y: b.top + (b.height - 240 * s) / 2, width: 320 * s, height: 240 * s };)"));
    }
    window = desktop_->visible_window("Tessaline");
    if (window.empty() || !box.is_object()) {
      app.exit(1);
      return;
    }
    const int cx = static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2);
    const int cy = static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
    desktop_->run("xdotool mousemove --window " + window + " " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    pump_view([&] { return viewer.inputs.size() >= 4; }, std::chrono::seconds(20));
    tl_test::settle(300ms);
    for (const json& ev : viewer.inputs) clicked.push_back(input_text(ev));
    viewer.inputs.clear();
    desktop_->run("xdotool type --delay 60 'Hi!'");
    pump_view([&] { return viewer.inputs.size() >= 10; }, std::chrono::seconds(20));
    tl_test::settle(300ms);
    for (const json& ev : viewer.inputs)
      if (ev.contains("Key")) typed.push_back(input_text(ev));
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(painted);
  ASSERT_FALSE(window.empty());
  // the press and release, each after a move to the picture's centre; the move of the pointer
  // reaching the centre may go out in the next frame, after them
  std::vector<std::string> buttons;
  for (const std::string& c : clicked) {
    if (c.starts_with("move")) EXPECT_EQ(c, "move 0.50,0.50") << testing::PrintToString(clicked);
    else buttons.push_back(c);
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"Left↓", "Left↑"})) << testing::PrintToString(clicked);
  ASSERT_GE(clicked.size(), 4u) << testing::PrintToString(clicked);
  EXPECT_EQ(clicked[0], "move 0.50,0.50");
  // xdotool lets go of Shift before the character; each key-up carries its key-down's value
  EXPECT_EQ(typed, (std::vector<std::string>{"Shift↓", "H↓", "Shift↑", "H↑", "i↓", "i↑", "Shift↓", "!↓", "Shift↑", "!↑"}))
      << testing::PrintToString(typed);
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages-session-input", .plain_language = true});
  return true;
}();

}  // namespace
