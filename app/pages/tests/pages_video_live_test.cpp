// The video canvas against a real host: the program in-process on a private desktop (Xvfb
// 1280x720, openbox, a private session bus), a host core on rendezvous-lab capturing that same
// display, and the program's main page running the video canvas, which connects through the
// command client, pulls the host's pictures and paints them. The program's window is moved
// aside, so the middle of the screen shows the root window: the colour set there reaches the
// middle of the canvas, and a new colour follows it there. Screenshots go to
// <build>/test-output/pages/video-live-*.png.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/testing/embedded_pages.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const live_screen = tl_test::add_screen(new PagesScreen("1280x720x24"));

// The host's encoder adds its own error to the page's.
constexpr int kLiveTolerance = 24;

TEST(EmbeddedPages, TheHostsRootColourReachesTheCanvasCentre) {
  ASSERT_TRUE(live_screen->desktop);
  const fs::path fixture = tl_test::binary_dir() / "test-output" / "video-live-fixture";
  ASSERT_TRUE(tl_test::make_clips(fixture, "red320 --probe '" + (fixture / "probe.js").string() + "'"));
  const std::string probe = tl_test::read_file(fixture / "probe.js");
  ASSERT_FALSE(probe.empty());
  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);

  LogCapture host_log;  // first in, last out: the host's threads log until they are joined
  live_test::LiveHost host("secret");
  ASSERT_EQ(live_screen->desktop->run("xsetroot -solid '#3060c0'"), 0);
  json first, second, state;

  const int status = tl_test::run_program(host.server(), [&](tl_test::LiveProgram program) {
    WebKitWebView* view = program.view();
    ASSERT_TRUE(tl_test::page_shows(view, "window.__TESSALINE__"));
    // Aside: the window's corner keeps the page running while the middle of the screen shows the root.
    gtk_window_move(GTK_WINDOW(program.main.widget()), 1000, 520);
    (void)tl_test::run_js(view, probe + "\nreturn true;", 60s);
    (void)tl_test::run_js(view, "window.__tlVideo.start(240, 160, {id: '" + std::to_string(host.id) +
                                    "', password: 'secret', settings: {max_height: 720, fps: 30, bitrate_kbps: 4000},"
                                    " grant: true, program: true}); return true;", 60s);
    const auto centre_becomes = [&](std::array<int, 3> colour, json& seen) {
      tl_test::pump_until([&] {
        seen = tl_test::run_js(view, "const s = window.__tlVideo.state(); return s.painted > 0 ? window.__tlVideo.pixel() : null;", 60s);
        return tl_test::near_colour(seen, colour, kLiveTolerance);
      }, 120s);
    };
    // the screen follows the page's paints a moment later
    const auto settle = [] { tl_test::pump_until([] { return false; }, 1s); };
    centre_becomes({0x30, 0x60, 0xc0}, first);
    settle();
    live_screen->desktop->screenshot(shots / "video-live-first.png");
    (void)live_screen->desktop->run("xsetroot -solid '#c04020'");
    centre_becomes({0xc0, 0x40, 0x20}, second);
    settle();
    live_screen->desktop->screenshot(shots / "video-live-second.png");
    state = tl_test::run_js(view, "return window.__tlVideo.state();", 60s);
  });
  ASSERT_EQ(status, 0);

  EXPECT_TRUE(tl_test::near_colour(first, {0x30, 0x60, 0xc0}, kLiveTolerance)) << first << " " << state;
  EXPECT_TRUE(tl_test::near_colour(second, {0xc0, 0x40, 0x20}, kLiveTolerance)) << second << " " << state;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_live_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_VIDEO_LIVE_SESSION", .folder_prefix = "tl-video-live"});
  return true;
}();

}  // namespace
