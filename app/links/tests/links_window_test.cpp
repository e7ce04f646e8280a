// Links as a user opens them: `gio open` on a private desktop runs the handler the program
// registered for its scheme (in this session's own XDG_DATA_HOME), which is the test build of the
// program, started a second time; it hands the link to the running program, here the program in
// this process with its real main window and pages, account-lab as its account server and
// rendezvous-lab as its server. The window's title is read with xprop, as a window manager reads
// it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/config.hpp"
#include "app/shell/window.hpp"
#include "app/testing/live_pages.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/account-lab/invites.hpp"
#include "tools/account-lab/lab.hpp"
#include "tools/rendezvous-lab/lab.hpp"

// GDK's X11 backend: the X window of a GDK window (its header's X11 macros clash with GoogleTest's).
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Screen : ::testing::Environment {
  void SetUp() override {
    ASSERT_NO_THROW(desktop = std::make_unique<tl_test::Desktop>("1280x800x24"));
    ::setenv("DISPLAY", desktop->display().c_str(), 1);
  }
  void TearDown() override { desktop.reset(); }
  std::unique_ptr<tl_test::Desktop> desktop;
};
Screen* const screen = tl_test::add_screen(new Screen);

// Runs `command` against the desktop while the main loop turns; its exit status.
int run_pumping(const std::string& command) {
  std::atomic<bool> done{false};
  int status = -1;
  std::jthread t([&] {
    status = screen->desktop->run(command);
    done = true;
  });
  tl_test::pump_until([&] { return done.load(); }, 120s);
  t.join();
  return status;
}

// The window's title as its _NET_WM_NAME property holds it, or what xprop said.
std::string title_of(unsigned long xid) {
  const fs::path out = fs::path(std::getenv("HOME")) / "xprop.txt";
  run_pumping(fmt::format("xprop -id {} _NET_WM_NAME > '{}' 2>&1", xid, out.string()));
  const std::string text = tl_test::read_file(out);
  const auto quote = text.find('"');
  if (quote == std::string::npos || text.rfind('"') == quote) return text;
  return json::parse(text.substr(quote, text.rfind('"') - quote + 1)).get<std::string>();
}

TEST(LinkWindow, LinksOpenedOnTheDesktopReachTheRunningProgram) {
  ASSERT_TRUE(screen->desktop);
  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);  // from the start on, no other server
  tools::account_lab::Lab account;
  ASSERT_TRUE(account.start());
  tools::account_lab::Invites invites(account);
  invites.invitation("ABCDEFGHJK", R"({"code":"ACME23","technician":"Tom"})");
  invites.brand("ACME23", R"({"name":"Acme Support","message":"We help.","agreement":"Be nice."})");
  const fs::path home = std::getenv("HOME");
  const fs::path ca = home / "account-ca.pem";
  std::ofstream(ca) << account.ca_pem();
  ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", account.base_url().c_str(), 1);
  ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
  // The link handler the program writes runs the test build of the program.
  ::setenv("APPIMAGE", TL_TESSALINE, 1);
  const fs::path handler =
      fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / (std::string(app::shell::identifier) + ".desktop");

  json on_invite, after_close, connect_field, program_dialog;
  std::string invite_title, closed_title;
  bool registered = false, raised_by_invite = false, raised_by_connect = false;
  int opened_invite = -1, opened_connect = -1, opened_program = -1;
  const int status = tl_test::run_program(server, [&](tl_test::LiveProgram p) {
    WebKitWebView* view = p.view();
    const auto page = [&](const std::string& body) { return tl_test::page_script(view, "", body, 60s); };
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(p.main.widget())));
    registered = tl_test::pump_until([&] { return fs::exists(handler); }, 60s);
    if (!tl_test::page_shows(view, "document.querySelector('main[data-screen=\"home\"] [data-connect-box] input')")) {
      ADD_FAILURE() << "the home screen did not show";
      return;
    }

    // An invitation: the main window forward with the organisation's name, the support screen.
    p.main.hide();
    opened_invite = run_pumping("gio open tessaline://invite/abcdefghjk");
    raised_by_invite = tl_test::pump_until([&] { return p.main.is_visible(); }, 60s);
    tl_test::page_shows(view, "document.querySelector('main[data-screen=\"support\"]')", 60s);
    on_invite = page("return document.querySelector('main').dataset.screen;");
    tl_test::pump_slowly_until([&] { return (invite_title = title_of(xid)) == "Acme Support"; }, 60s);

    // Leaving it gives the window its own name back.
    page("await window.__TESSALINE__.invoke('support_close', {}); return null;");
    tl_test::pump_slowly_until([&] { return (closed_title = title_of(xid)) == "Tessaline"; }, 60s);
    tl_test::page_shows(view, "document.querySelector('main[data-screen=\"home\"]')", 60s);
    after_close = page("return document.querySelector('main').dataset.screen;");

    // A connect link fills the ID field.
    p.main.hide();
    opened_connect = run_pumping("gio open tessaline://connect/123-456-789");
    raised_by_connect = tl_test::pump_until([&] { return p.main.is_visible(); }, 60s);
    connect_field = page(
        "const input = () => document.querySelector('[data-connect-box] input');"
        "await wait(() => input()?.value === '123-456-789', 30000); return input()?.value ?? null;");

    // A program link on a device not in the list asks through the connection dialog.
    opened_program = run_pumping("gio open tessaline://app/123456789/Calc");
    program_dialog = page(
        "const heading = () => [...document.querySelectorAll('[role=dialog] h1, [role=dialog] h2, [role=dialog] h3')]"
        "  .map((h) => h.textContent.trim()).join('|');"
        "await wait(() => heading().includes('Connect to 123-456-789?'), 30000); return heading();");
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(registered) << handler;
  EXPECT_EQ(opened_invite, 0);
  EXPECT_TRUE(raised_by_invite);
  EXPECT_EQ(on_invite, "support");
  EXPECT_EQ(invite_title, "Acme Support");
  EXPECT_EQ(closed_title, "Tessaline");
  EXPECT_EQ(after_close, "home");
  EXPECT_EQ(opened_connect, 0);
  EXPECT_TRUE(raised_by_connect);
  EXPECT_EQ(connect_field, "123-456-789");
  EXPECT_EQ(opened_program, 0);
  EXPECT_NE(program_dialog.dump().find("Connect to 123-456-789?"), std::string::npos) << program_dialog;
  EXPECT_EQ(account.requests().empty() ? "" : account.requests()[0].target, "/v1/invite/ABCDEFGHJK");
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_LINK_WINDOW_SESSION", .folder_prefix = "tl-link-window", .plain_language = true});
  return true;
}();

}  // namespace
