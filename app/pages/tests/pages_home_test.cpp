// The main window's home screen in the real shell, under Xvfb and openbox, with a scripted
// backend: the window is frameless, its maximise button follows a maximise done by the window
// manager, and a connection request shows its dialog. Leaves screenshots in
// <build>/test-output/pages/ (home-window.png, request-dialog.png, and home.png: the window
// alone, the picture of the program's metainfo). The test runs itself again under
// dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Waits are long: the web process starts slowly on a machine busy with other tests.
bool wait_home(const std::function<bool()>& done) { return tl_test::pump_until(done, std::chrono::seconds(180)); }

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(180)); }

// What the home screen asks of the backend at start, answered as a host that is online.
const std::map<std::string, json>& home_answers() {
  static const std::map<std::string, json> answers = {
      {"support_info", nullptr},
      {"account_info", {{"signedIn", false}}},
      {"get_settings", {{"unattended", false}}},
      {"tray_labels", nullptr},
      {"update_state", {{"version", nullptr}, {"action", nullptr}, {"installing", false}}},
      {"host_info",
       {{"id", "123 456 789"}, {"status", {{"kind", "online"}, {"id", "123 456 789"}}}, {"unsupported", nullptr}}},
      {"recent_list", json::array()},
      {"viewer_cooldown", 0},
  };
  return answers;
}

TEST_F(EmbeddedPages, HomeWindowIsFramelessAndFollowsMaximize) {
  // decorated at first: the page turns them off itself
  app::shell::WindowSpec main = tl_test::main_window(960, 640);
  main.decorations = true;
  main.transparent = true;
  app::shell::Application app(tl_test::pages_config(main), {"pages-home-test"});
  app.invoke_handler = [](const app::shell::Call& call) {
    const auto& answers = home_answers();
    auto it = answers.find(call.command());
    if (it == answers.end()) return false;
    call.reply(it->second);
    return true;
  };

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  fs::remove(shots / "home-window.png");
  fs::remove(shots / "home.png");
  fs::remove(shots / "request-dialog.png");

  bool home = false;
  bool decorated = true;
  json before;
  bool restore = false;
  json dialog;
  bool mapped = false;
  bool painted = false;
  bool filled = false;
  bool greyed = false;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    app::shell::Window* window = app.window("main");
    WebKitWebView* view = window->web_view();
    home = wait_home([&] {
      return page_js(view, R"(
        return !!document.querySelector('[data-home] [data-host-status="online"]') &&
          document.documentElement.classList.contains('frameless');)") == true;
    });
    // The page turns the decorations off itself.
    wait_home([&] { return !window->is_decorated(); });
    decorated = window->is_decorated();
    before = page_js(view, "return document.querySelector('[data-window-middle]')?.title ?? null;");
    mapped = wait_home([&] { return !desktop_->visible_window("Tessaline").empty(); });
    // The status dot, green once the page's latest state is on the screen.
    const json dot = page_js(view, R"(
      const r = document.querySelector('[data-host-status] span').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };)");
    const std::string shown = desktop_->visible_window("Tessaline");
    painted = dot.is_object() && screen_shows(shown, dot["x"].get<int>(), dot["y"].get<int>(),
                                              "#[0-7][0-9A-F][A-F][0-9A-F][0-7][0-9A-F]");
    desktop_->screenshot(shots / "home-window.png");
    if (painted) desktop_->run("import -window " + shown + " '" + (shots / "home.png").string() + "'");

    // Maximised by the window manager, not by the page: the page hears only its resize.
    desktop_->run("wmctrl -r Tessaline -b add,maximized_vert,maximized_horz");
    restore = wait_home([&] {
      return page_js(view, "return document.querySelector('[data-window-middle]')?.title === 'Restore';") == true;
    });
    // Beyond the window's first size: the ground reaches the screen's far corner.
    filled = screen_shows("root", 1240, 760, "#FAFAFA");

    app.emit("host-request", {{"requestId", 1},
                              {"viewerId", "987 654 321"},
                              {"viewerName", "Ann <b>Example</b>"},
                              {"fingerprint", "4f:2a:91:0c"},
                              {"timeoutSecs", 30}});
    wait_home([&] { return page_js(view, "return !!document.querySelector('[data-request-dialog]');") == true; });
    dialog = page_js(view, R"(
      const d = document.querySelector('[data-request-dialog]');
      return d && { name: d.querySelector('[data-viewer-name]').textContent, bold: d.querySelectorAll('b').length,
                    countdown: d.querySelector('[data-countdown]').textContent };)");
    // The dialog's backdrop greys the ground.
    greyed = screen_shows("root", 1240, 760, "#[B-E][0-9A-F][B-E][0-9A-F][B-E][0-9A-F]");
    desktop_->screenshot(shots / "request-dialog.png");
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(home) << "the home screen never showed";
  EXPECT_FALSE(decorated);
  EXPECT_TRUE(mapped);
  EXPECT_TRUE(painted) << "the home screen never reached the screen";
  EXPECT_TRUE(filled) << "the maximised window never filled the screen";
  EXPECT_TRUE(greyed) << "the request dialog never reached the screen";
  EXPECT_EQ(before, "Maximize");
  EXPECT_TRUE(restore) << "the middle control never read Restore";
  ASSERT_TRUE(dialog.is_object()) << dialog.dump();
  EXPECT_EQ(dialog["name"], "Ann <b>Example</b>");
  EXPECT_EQ(dialog["bold"], 0);
  EXPECT_EQ(dialog["countdown"].get<std::string>().rfind("Rejected automatically in ", 0), 0u) << dialog.dump();
  EXPECT_TRUE(fs::exists(shots / "home-window.png"));
  EXPECT_TRUE(fs::exists(shots / "home.png"));
  EXPECT_TRUE(fs::exists(shots / "request-dialog.png"));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages-home", .plain_language = true});
  return true;
}();

}  // namespace
