// The home screen's recent devices in the real shell window: the main page served from the
// embedded table, three devices answered by a scripted backend, and the connection dialog opened
// from one of them. Leaves a screenshot in <build>/test-output/pages/connection-dialog.png. The
// test runs itself again under dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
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
using namespace std::chrono_literals;

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 180s); }

// The recent devices as the backend lists them: one with a saved password, two without.
json three_devices() {
  const auto device = [](std::uint64_t id, json alias, const char* host, const char* os, bool saved) {
    return json{{"id", id},          {"alias", std::move(alias)}, {"hostName", host}, {"os", os},
                {"lastConnected", 0}, {"savedPassword", saved},   {"wakeable", false}};
  };
  return json::array({device(123456789, "Front desk", "desk-01", "windows", true),
                      device(234567891, nullptr, "studio-mac", "macos", false),
                      device(345678912, nullptr, "build-box", "linux", false)});
}

TEST_F(EmbeddedPages, ConnectionDialogOverThreeRecentDevices) {
  app::shell::WindowSpec main = tl_test::main_window(920, 640);
  main.transparent = true;
  app::shell::Application app(tl_test::pages_config(main), {"pages-connect-test"});
  app.invoke_handler = [](app::shell::Call call) {
    const std::string& cmd = call.command();
    if (cmd == "recent_list") {
      call.reply(three_devices());
    } else if (cmd == "viewer_cooldown") {
      call.reply(0);
    } else if (cmd == "support_info" || cmd == "dev_autoconnect") {
      call.reply(nullptr);
    } else {
      return false;
    }
    return true;
  };

  json cards, shown;
  bool listed = false;
  bool opened = false;
  bool painted = false;
  const fs::path shot = tl_test::binary_dir() / "test-output" / "pages" / "connection-dialog.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    listed = tl_test::pump_until(
        [&] { return page_js(view, "return document.querySelectorAll('[data-device]').length === 3;") == true; }, 180s);
    cards = page_js(view, "return [...document.querySelectorAll('[data-device] [data-name]')].map((n) => n.textContent.trim());");
    // The Rename button of the second card opens its connection dialog.
    page_js(view, "document.querySelector('[data-device=\"234567891\"] button[title=\"Rename\"]').click(); return null;");
    opened = tl_test::pump_until(
        [&] { return page_js(view, "return !!document.querySelector('[data-connection-dialog] input[type=password]');") == true; },
        60s);
    shown = page_js(view, R"(
      const d = document.querySelector('[role="dialog"]');
      return {
        title: d && d.querySelector('h2').textContent.trim(),
        name: d && d.querySelector('[data-connection-dialog] input:not([type=password])').value,
        focused: document.activeElement && document.activeElement.type
      };)");
    // The dialog is on the screen once the page's light ground at the window's left edge shows
    // dimmed by the dialog's backdrop.
    painted = screen_until("r=$(import -window root -crop 1x1+186+300 txt:- | grep -o '#[0-9A-Fa-f]\\{6\\}' | cut -c2-3);"
                           " [ -n \"$r\" ] && [ $(printf %d 0x$r) -gt 96 ] && [ $(printf %d 0x$r) -lt 224 ]",
                           120s);
    desktop_->screenshot(shot);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(listed) << "three recent devices never showed";
  EXPECT_EQ(cards, (json{"Front desk", "studio-mac", "build-box"}));
  ASSERT_TRUE(opened) << shown.dump();
  EXPECT_EQ(shown["title"], "Connect to studio-mac?") << shown.dump();
  EXPECT_EQ(shown["name"], "studio-mac") << shown.dump();
  EXPECT_EQ(shown["focused"], "password") << shown.dump();
  EXPECT_TRUE(painted) << "the dialog never reached the screen";
  EXPECT_TRUE(fs::exists(shot));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_CONNECT", .folder_prefix = "tl-pages-connect", .plain_language = true});
  return true;
}();

}  // namespace
