// The main page's viewer session against a real host: the program in-process on a private
// desktop (Xvfb 1280x720, a private session bus and folders), a host core on rendezvous-lab
// capturing that display. The page's own session object connects by ID and password, takes the
// host's greeting and stream set-up, and leaves; the host sees the viewer go.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "core/services/desktop/device_name.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const session_screen = tl_test::add_screen(new PagesScreen("1280x720x24"));

bool session_ready(WebKitWebView* view) {
  return tl_test::pump_until([&] { return tl_test::run_js(view, "return !!window.__tlSession;", 180s) == true; }, 180s);
}

TEST(EmbeddedPages, ViewerSessionConnectsAndLeavesARealHost) {
  ASSERT_TRUE(session_screen->desktop);
  LogCapture host_log;  // first in, last out: the host's threads log until they are joined
  live_test::LiveHost host("secret");
  json up, left;
  std::optional<core::host::HostEvent::SessionEnded> ended;

  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    auto state = app::state_of(app);
    ASSERT_TRUE(state);
    state->server.rendezvous = host.server();
    state->server.timings = route_test::loopback_timings();
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(session_ready(main->web_view()));
    // The first stream set-up the page takes is kept: a busy host lowers its picture's size
    // within seconds and sends another, which a page slowed by the same load may take before
    // this script looks.
    up = tl_test::run_js(main->web_view(),
                         "const s = window.__tlSession;"
                         "let config = s.media.config, first = null;"
                         "Object.defineProperty(s.media, 'config', {configurable: true, enumerable: true, get: () => config,"
                         " set: (c) => { config = c; if (c && !first) first = {codec: c.codec, width: c.width, height: c.height}; }});"
                         "await s.connect('" + std::to_string(host.id) + "', 'secret', false);"
                         "const until = Date.now() + 30000;"
                         "while (!first && Date.now() < until) await new Promise((r) => setTimeout(r, 50));"
                         "return {active: s.active, hostOs: s.hostOs, hostName: s.hostName,"
                         " closedReason: s.closedReason, config: first};",
                         120s);
    left = tl_test::run_js(main->web_view(),
                           "const s = window.__tlSession; await s.leave();"
                           "return {active: s.active, ends: s.ends};",
                           60s);
    ended = host.next<core::host::HostEvent::SessionEnded>(30s);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  EXPECT_EQ(up.value("active", false), true) << up;
  EXPECT_EQ(up.value("hostOs", ""), "linux") << up;
  EXPECT_EQ(up.value("hostName", ""), core::device_name::host_name()) << up;
  EXPECT_TRUE(up["closedReason"].is_null()) << up;
  ASSERT_TRUE(up["config"].is_object()) << up;
  EXPECT_EQ(up["config"].value("codec", "").substr(0, 5), "avc1.") << up;
  // The first ask is what the window can show: the host's 1280x720 screen, scaled down to the
  // window's height when that is smaller, in the screen's proportions.
  const int width = up["config"].value("width", 0);
  const int height = up["config"].value("height", 0);
  EXPECT_GT(height, 0) << up;
  EXPECT_LE(height, 720) << up;
  EXPECT_NEAR(width, height * 1280 / 720, 2) << up;
  EXPECT_EQ(left, (json{{"active", false}, {"ends", 1}}));
  ASSERT_TRUE(ended) << "the host saw the session end";
  EXPECT_EQ(ended->reason, "viewer_left");
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION_SESSION", .folder_prefix = "tl-pages-session"});
  return true;
}();

}  // namespace
