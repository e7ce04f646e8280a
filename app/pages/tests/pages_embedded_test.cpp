// The program's built pages in the real shell: the main window under Xvfb and openbox, its
// page served from the embedded table, shows the root layout. Leaves a screenshot in
// <build>/test-output/pages/main-window.png. The test runs itself again under dbus-run-session
// with private HOME and XDG folders, so the shell's bus name and the page storage are its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(180)) {
  return tl_test::pump_until(done, timeout);
}

// Runs `body` as an async function in the page; its value as JSON, or {"error": message}.
json js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(180)); }

TEST_F(EmbeddedPages, MainWindowShowsTheRootLayout) {
  app::shell::WindowSpec main = tl_test::main_window(920, 600);
  main.transparent = true;
  app::shell::Application app(tl_test::pages_config(main), {"pages-embedded-test"});
  app.invoke_handler = [](const app::shell::Call&) { return false; };
  json seen;
  bool rendered = false;
  bool painted = false;
  const fs::path shot = tl_test::binary_dir() / "test-output" / "pages" / "main-window.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    rendered = pump_until([&] {
      return js(view, "return !!document.querySelector('.tl-ground [data-page=\"main\"]');") == true;
    });
    seen = js(view, R"(
      const root = document.documentElement, ground = document.querySelector('.tl-ground');
      return {
        bridge: !!window.__TESSALINE__,
        policy: !!document.querySelector('meta[http-equiv="content-security-policy"]'),
        lang: root.lang,
        dark: root.classList.contains('dark'),
        solid: root.style.getPropertyValue('--tl-solid'),
        ground: ground && getComputedStyle(ground).backgroundColor,
        height: ground && ground.getBoundingClientRect().height,
        width: innerWidth
      };)");
    // The window is on the screen once a point of its lower part, below the home screen's
    // panels, shows the ground's colour.
    painted = screen_shows("root", 640, 640, "#FAFAFA");
    desktop_->screenshot(shot);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(rendered) << seen.dump();
  EXPECT_EQ(seen["bridge"], true) << seen.dump();
  EXPECT_EQ(seen["policy"], true);
  // Nothing stored, on Linux: the shell's web view language, no transparency, the light ground
  // (the session has no dark preference).
  EXPECT_EQ(seen["lang"], "en");
  EXPECT_EQ(seen["dark"], false);
  EXPECT_EQ(seen["solid"], "1");
  EXPECT_EQ(seen["ground"], "rgb(250, 250, 250)");
  EXPECT_EQ(seen["height"], 600) << seen.dump();
  EXPECT_EQ(seen["width"], 920);
  EXPECT_TRUE(painted) << "the window's ground never reached the screen";
  EXPECT_TRUE(fs::exists(shot));
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages", .plain_language = true});
  return true;
}();

}  // namespace
