// The main page's host panel against the program's own host: the program in-process on a
// private desktop (Xvfb, a private session bus and folders), pointed at rendezvous-lab. The
// panel shows the ID the lab gave the device key, and the incoming switch takes the host off the
// server and back, the page following the host's status events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "proto/id.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

tl_test::DesktopScreen* const home_screen = tl_test::add_screen(new tl_test::DesktopScreen);

// The host panel's status line and ID as the page shows them.
json host_panel(WebKitWebView* view) {
  return tl_test::run_js(view, R"(
    const status = document.querySelector('[data-host-status]'), id = document.querySelector('[data-host-id]');
    return { status: status ? status.innerText.trim() : null, id: id ? id.innerText.trim() : null };)",
                         60s);
}

TEST(EmbeddedPages, HostPanelFollowsTheProgramsOwnHost) {
  ASSERT_TRUE(home_screen->desktop);
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  ::setenv("TESSALINE_TEST_SERVER", fmt::format("127.0.0.1:{}", lab.port()).c_str(), 1);

  std::string registered;
  json online, off, on;
  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    auto state = app::state_of(app);
    ASSERT_TRUE(state);
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    WebKitWebView* view = main->web_view();
    const auto shows = [&](const std::string& status, json& seen) {
      return tl_test::pump_until(
          [&] {
            seen = host_panel(view);
            return seen["status"] == status;
          },
          180s);
    };
    shows("Ready for connections", online);
    if (auto id = lab.id_of(state->identity.public_key())) registered = proto::id::format_id(*id);

    const std::string flip = "document.querySelector('[role=switch][aria-label=\"Others can connect to this device\"]').click(); return true;";
    tl_test::run_js(view, flip, 60s);
    shows("Incoming connections off", off);
    tl_test::run_js(view, flip, 60s);
    shows("Ready for connections", on);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  ASSERT_FALSE(registered.empty()) << "the lab gave the device no ID";
  const auto digits = [](const json& seen) {
    std::string d;
    for (char c : seen.value("id", std::string{}))
      if (c >= '0' && c <= '9') d += c;
    return d;
  };
  std::string want;
  for (char c : registered)
    if (c >= '0' && c <= '9') want += c;
  EXPECT_EQ(online["status"], "Ready for connections") << online;
  EXPECT_EQ(digits(online), want) << online;
  EXPECT_EQ(off["status"], "Incoming connections off") << off;
  // Off the server, the ID stays shown.
  EXPECT_EQ(digits(off), want) << off;
  EXPECT_EQ(on["status"], "Ready for connections") << on;
  EXPECT_EQ(digits(on), want) << on;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_HOME_HOST_SESSION", .folder_prefix = "tl-pages-home-host"});
  return true;
}();

}  // namespace
