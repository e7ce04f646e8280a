// The main window's web process killed during a session: the viewer (the program in this
// process, on a desktop of its own) is in a session with a host (the test build of the program)
// on rendezvous-lab when the test kills the window's web process. The page comes back with the
// home screen, the session has ended (the host's history closes it), the program's log says why,
// and the program goes on: the new page answers and a second kill is survived as well.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/applog.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "core/services/desktop/device_name.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* crash_password = "crash-4Rw9";

road::Screens* const crash_screens = tl_test::add_screen(new road::Screens("1280x800x24", "1280x800x24"));

// The web processes this process started (its children named so).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    if (text.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    const pid_t parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
    if (parent == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::optional<json> host_entry(const fs::path& history, const std::string& name) {
  auto list = json::parse(tl_test::read_file(history), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it).is_object() && (*it).value("peerName", "") == name) return *it;
  return std::nullopt;
}

bool entry_open(const std::optional<json>& e) { return e && (!e->contains("ended") || (*e)["ended"].is_null()); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PageCrash, TheMainPageComesBackAndTheSessionEndsCleanly) {
  ASSERT_TRUE(crash_screens->host && crash_screens->viewer);
  app::applog::init();
  tl_test::Desktop& host_screen = *crash_screens->host;
  tl_test::Desktop& viewer_screen = *crash_screens->viewer;

  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  road::HostProgram host(fs::path(std::getenv("HOME")) / "host-side", TL_TESSALINE, host_screen.display(), server,
                         crash_password);
  ASSERT_TRUE(host.start()) << host.log();
  const std::string viewer_name = core::device_name::clean(core::device_name::host_name());
  const fs::path log_file = *app::applog::log_dir() / "app.log";

  json session, back, again;
  std::optional<json> in_session, after;
  std::size_t killed = 0;
  bool home_after_second = false;
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer viewer(program.view(), GTK_WIDGET(program.main.widget()), viewer_screen);
    if (!viewer.wait_home(180s)) return give_up("the viewer's home screen did not show");
    std::string id;
    if (!tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s))
      return give_up("the host did not come online\n" + host.log());
    (void)viewer.type_in(id, crash_password);
    if (!viewer.press_connect()) return give_up("no Connect button");
    session = viewer.wait_picture(120s);
    tl_test::pump_until([&] { return entry_open(in_session = host_entry(host.history(), viewer_name)); }, 30s);

    for (pid_t pid : web_processes()) killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    // The page comes back with the home screen, and the session has ended.
    if (!viewer.wait_home(120s)) return give_up("the page did not come back");
    back = viewer.js("const s = window.__tlSession; return {active: s.active, picture: s.media.picture};");
    tl_test::pump_until(
        [&] {
          after = host_entry(host.history(), viewer_name);
          return after && !entry_open(after);
        },
        60s);
    // The program goes on: a second ending of the page's process is survived too.
    for (pid_t pid : web_processes()) (void)::kill(pid, SIGKILL);
    home_after_second = viewer.wait_home(120s);
    again = viewer.js("return 6 * 7;");
  });
  ASSERT_EQ(status, 0);
  host.stop();

  EXPECT_EQ(session.value("picture", false), true) << session;
  ASSERT_TRUE(in_session) << host.log();
  EXPECT_GE(killed, 1u);
  EXPECT_EQ(back.value("active", true), false) << back;
  ASSERT_TRUE(after);
  EXPECT_FALSE(entry_open(after)) << *after;
  EXPECT_TRUE(home_after_second);
  EXPECT_EQ(again, 42);
  const std::string log = tl_test::read_file(log_file);
  EXPECT_EQ(count_of(log, "[shell] main: the page's process ended (it crashed): its page is loaded again"), 2u) << log;
  EXPECT_EQ(count_of(log, "[viewer] the main window's page loaded anew: its session ends"), 1u) << log;
}

const bool in_crash_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_PAGE_CRASH_SESSION", .folder_prefix = "tl-page-crash", .plain_language = true});
  return true;
}();

}  // namespace
