// Input on the session view's picture against a real host: the program in-process on a private
// desktop (Xvfb 1920x1080, openbox, a private session bus) and a host core on rendezvous-lab
// sharing that same display. The program's window is moved aside, so the middle of the host's
// screen is an X client's window that records what the host's input makes of the keys typed
// and the click made on the picture. A file put on the display's clipboard as a URI list and
// pasted with Ctrl+V on the picture lands in the host's downloads folder. Last, with the window
// moved where its picture can be clicked, an xdotool click at a quarter of the picture moves
// the host's pointer to the matching point of its screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/testing/embedded_pages.hpp"
#include "app/testing/live_pages.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/services/files/files.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"
#include "testing/xclient.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const input_screen = tl_test::add_screen(new PagesScreen("1920x1080x24"));

// Keys and a click dispatched on the picture box, as the canvas gets them from the web view.
constexpr const char* kTypeAndClick = R"(
  const el = document.querySelector('[data-picture-box]');
  el.focus();
  for (const key of ['h', 'i']) {
    const code = 'Key' + key.toUpperCase();
    el.dispatchEvent(new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true }));
    el.dispatchEvent(new KeyboardEvent('keyup', { key, code, bubbles: true, cancelable: true }));
    await new Promise((r) => setTimeout(r, 100));
  }
  const c = el.querySelector('[data-testid="video-canvas"]');
  const b = el.getBoundingClientRect();
  const s = Math.min(b.width / c.width, b.height / c.height);
  const x = b.left + b.width / 2, y = b.top + b.height / 2;
  for (const type of ['pointerdown', 'pointerup']) {
    el.dispatchEvent(new PointerEvent(type, { button: 0, clientX: x, clientY: y, bubbles: true, cancelable: true }));
    await new Promise((r) => setTimeout(r, 100));
  }
  return { scale: s };)";

// Ctrl+V on the picture, then the wait for the paste to be through.
constexpr const char* kPaste = R"(
  const el = document.querySelector('[data-picture-box]');
  el.focus();
  const key = (type, k, code, ctrlKey) => el.dispatchEvent(new KeyboardEvent(type, { key: k, code, ctrlKey, bubbles: true, cancelable: true }));
  key('keydown', 'Control', 'ControlLeft', true);
  key('keydown', 'v', 'KeyV', true);
  key('keyup', 'v', 'KeyV', true);
  key('keyup', 'Control', 'ControlLeft', false);
  const f = window.__tlSession.files;
  const until = Date.now() + 60000;
  while (Date.now() < until && !(f.clipBatch && f.clipBatch.state !== 'running')) await new Promise((r) => setTimeout(r, 100));
  return f.clipBatch ? { state: f.clipBatch.state, reason: f.clipBatch.reason } : null;)";

// What the recorder saw up to its first event of `type` within 60 s; none, with the failure
// added, when no such event comes.
std::vector<tl_test::XClient::Event> recorded_until(tl_test::XClient& recorder, std::uint8_t type) {
  try {
    return recorder.until([type](const tl_test::XClient::Event& e) { return e.type == type; }, 60s);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

TEST(EmbeddedPages, SessionInputReachesARealHost) {
  ASSERT_TRUE(input_screen->desktop);
  tl_test::XClient recorder;
  const xcb_window_t target = recorder.window(0, 0, 1920, 1080);
  recorder.sync();

  LogCapture host_log;  // first in, last out: the host's threads log until they are joined
  live_test::LiveHost host("secret");
  json connected, done, pasted, quarter;
  std::string window;
  const fs::path source = tl_test::binary_dir() / "test-output" / "session-input-live" / "pasted-report.txt";
  fs::create_directories(source.parent_path());
  std::ofstream(source) << "from the viewer\n";
  const fs::path landed = core::files::downloads_dir() / source.filename();
  fs::remove(landed);

  const int status = tl_test::run_program(host.server(), [&](tl_test::LiveProgram program) {
    GtkWindow* main = GTK_WINDOW(program.main.widget());
    WebKitWebView* view = program.view();
    ASSERT_TRUE(tl_test::page_shows(view, "window.__tlSession"));
    // Aside: the window's corner keeps the page running while the middle of the screen is the recorder's.
    gtk_window_move(main, 1100, 560);
    connected = tl_test::run_js(view, "const s = window.__tlSession; await s.connect('" + std::to_string(host.id) + R"(', 'secret', false);
      const until = Date.now() + 60000;
      while (Date.now() < until && !(s.active && s.permissions.control && document.querySelector('[data-picture-area][data-picture]')))
        await new Promise((r) => setTimeout(r, 100));
      return { active: s.active, control: s.permissions.control, picture: !!document.querySelector('[data-picture-area][data-picture]') };)",
                                120s);
    // With the first picture the window fits itself to it, centred over the host's middle, where
    // the host drops input aimed at Tessaline itself: once fitted, it goes at its smallest into the
    // bottom-right quarter, clear of the host's middle and of the point a quarter in.
    if (connected.value("picture", false)) {
      int w0 = 0, h0 = 0;
      gtk_window_get_size(main, &w0, &h0);
      tl_test::pump_until(
          [&] {
            int w = 0, h = 0;
            gtk_window_get_size(main, &w, &h);
            return w != w0 || h != h0;
          },
          15s);
      gtk_window_resize(main, 720, 480);
      gtk_window_move(main, 1100, 560);
      tl_test::pump_until([] { return false; }, 1s);
    }
    // the host types into the window with the focus
    recorder.focus(target);
    recorder.sync();
    if (connected.value("picture", false)) done = tl_test::run_js(view, kTypeAndClick, 60s);
    tl_test::pump_until([] { return false; }, 2s);
    if (done.is_object() &&
        input_screen->desktop->run("printf 'file://" + source.string() + "\\r\\n' | xclip -selection clipboard -t text/uri-list") == 0)
      pasted = tl_test::run_js(view, kPaste, 90s);
    // the picture's quarter point on the display, where xdotool clicks it
    gtk_window_move(main, 600, 300);
    tl_test::pump_until([] { return false; }, 1s);
    window = input_screen->desktop->visible_window("Tessaline");
    quarter = tl_test::run_js(view, R"(
      const b = document.querySelector('[data-picture-box]').getBoundingClientRect();
      const c = document.querySelector('[data-testid="video-canvas"]');
      const s = Math.min(b.width / c.width, b.height / c.height);
      const w = c.width * s, h = c.height * s;
      return { x: Math.round(b.left + (b.width - w) / 2 + w / 4), y: Math.round(b.top + (b.height - h) / 2 + h / 4) };)", 30s);
    if (!window.empty() && quarter.is_object()) {
      // the recorder rose above the window when it took the focus
      input_screen->desktop->run("xdotool windowraise " + window);
      tl_test::pump_until([] { return false; }, 1s);
      input_screen->desktop->run("xdotool mousemove --window " + window + " " + std::to_string(quarter["x"].get<int>()) + " " +
                                 std::to_string(quarter["y"].get<int>()) + " click 1");
      tl_test::pump_until([] { return false; }, 2s);
    }
  });
  ASSERT_EQ(status, 0);

  ASSERT_EQ(connected, (json{{"active", true}, {"control", true}, {"picture", true}}));
  ASSERT_TRUE(done.is_object()) << done;

  const auto seen = recorded_until(recorder, XCB_BUTTON_RELEASE);
  ASSERT_FALSE(seen.empty());
  std::string typed;
  const tl_test::XClient::Event* press = nullptr;
  for (const auto& e : seen) {
    if (e.type == XCB_KEY_PRESS) {
      const auto syms = recorder.keysyms(e.detail);
      if (!syms.empty() && syms[0] >= 0x20 && syms[0] < 0x7f) typed += static_cast<char>(syms[0]);
    }
    if (e.type == XCB_BUTTON_PRESS && !press) press = &e;
  }
  EXPECT_EQ(typed, "hi");
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(press->detail, 1);
  EXPECT_NEAR(press->root_x, 960, 2);
  EXPECT_NEAR(press->root_y, 540, 2);

  EXPECT_EQ(pasted, (json{{"state", "done"}, {"reason", nullptr}}));
  EXPECT_TRUE(fs::exists(landed)) << landed;

  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(quarter.is_object()) << quarter;
  const auto later = recorded_until(recorder, XCB_BUTTON_PRESS);
  ASSERT_FALSE(later.empty());
  EXPECT_NEAR(later.back().root_x, 480, 2);
  EXPECT_NEAR(later.back().root_y, 270, 2);
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_input_live_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_SESSION_INPUT_LIVE", .folder_prefix = "tl-session-input-live", .plain_language = true});
  return true;
}();

}  // namespace
