// The session's management tools and quality against a real host: the program in-process on a
// private 1920x1080 desktop and a host core on rendezvous-lab sharing that display. The viewer
// comes in with the unattended password, so it may control and administer the host: the actions
// dialog offers the computer's actions and its running programs, and a `sleep` the test started
// is ended from the list. Last, the low quality makes the host's next picture at most 720 lines
// high. A screenshot of the dialog goes to <build>/test-output/pages/session-tools-live-actions.png.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/testing/embedded_pages.hpp"
#include "app/testing/live_pages.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const tools_live_screen = tl_test::add_screen(new PagesScreen("1920x1080x24"));

// A child process of the test, ended and reaped when it outlives the test.
struct SleepingChild {
  pid_t pid = -1;
  SleepingChild() {
    char sleep_name[] = "sleep";
    char seconds[] = "300";
    char* argv[] = {sleep_name, seconds, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~SleepingChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  // Waits up to `limit` for the child to end; the signal that ended it, or 0 when it did not.
  int ended_by(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
};

// Opens the actions dialog and gives its tabs.
constexpr const char* kOpenActions = R"(
  document.querySelector('button[data-tool="actions"], [data-tool="actions"] button').click();
  const until = Date.now() + 30000;
  let tabs = [];
  while (Date.now() < until && tabs.length === 0) {
    await new Promise((r) => setTimeout(r, 100));
    tabs = [...document.querySelectorAll('[data-dialog="remote-actions"] [role="tab"]')].map((t) => t.textContent.trim());
  }
  return tabs;)";

// The running programs tab, until the row of the process `pid` is listed.
constexpr const char* kListProcesses = R"(
  [...document.querySelectorAll('[data-dialog="remote-actions"] [role="tab"]')].find((t) => t.textContent.trim() === 'Running programs').click();
  const until = Date.now() + 60000;
  let row = null;
  while (Date.now() < until && !row) {
    await new Promise((r) => setTimeout(r, 100));
    row = document.querySelector('[data-dialog="remote-actions"] [data-key="' + PID + '"]');
  }
  const rows = document.querySelectorAll('[data-dialog="remote-actions"] [data-list="manage-rows"] [data-key]').length;
  return JSON.parse(JSON.stringify({ rows, failed: window.__tlSession.tools.manageFailed, listing: window.__tlSession.tools.hostListing, got: window.__tlSession.tools.manageRows ? window.__tlSession.tools.manageRows.length : null, text: document.querySelector('[data-dialog="remote-actions"]').innerText.slice(0, 300), row: row ? row.innerText.split('\n').map((s) => s.trim()).filter(Boolean) : null }));)";

// Ends the process `pid` from its row and waits for the host's answer.
constexpr const char* kEndProcess = R"(
  const row = document.querySelector('[data-dialog="remote-actions"] [data-key="' + PID + '"]');
  [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'End').click();
  let until = Date.now() + 10000;
  while (Date.now() < until && !document.querySelector('[data-confirm]')) await new Promise((r) => setTimeout(r, 50));
  document.querySelector('[data-confirm]').click();
  until = Date.now() + 60000;
  let message = null;
  while (Date.now() < until && !message) {
    await new Promise((r) => setTimeout(r, 100));
    const m = document.querySelector('[data-dialog="remote-actions"] [data-message]');
    message = m ? m.getAttribute('data-message') : null;
  }
  return message;)";

// Picks the low quality and waits for the host's next video configuration.
constexpr const char* kLowQuality = R"(
  const m = window.__tlSession.media;
  const before = m.config;
  m.setQuality('low');
  const until = Date.now() + 60000;
  while (Date.now() < until && m.config === before) await new Promise((r) => setTimeout(r, 100));
  return m.config === before || !m.config ? null : JSON.parse(JSON.stringify({ width: m.config.width, height: m.config.height }));)";

std::string with_pid(const char* script, pid_t pid) {
  return std::string("const PID = '") + std::to_string(pid) + "';\n" + script;
}

TEST(EmbeddedPages, SessionToolsManageARealHost) {
  ASSERT_TRUE(tools_live_screen->desktop);
  SleepingChild sleeper;
  ASSERT_GT(sleeper.pid, 0);

  LogCapture host_log;  // first in, last out: the host's threads log until they are joined
  live_test::LiveHost host("secret");
  json connected, tabs, listed, ended, first_config, low_config;
  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  const fs::path shot = shots / "session-tools-live-actions.png";
  fs::remove(shot);

  const int status = tl_test::run_program(host.server(), [&](tl_test::LiveProgram program) {
    WebKitWebView* view = program.view();
    ASSERT_TRUE(tl_test::page_shows(view, "window.__tlSession"));
    connected = tl_test::run_js(view, "const s = window.__tlSession; await s.connect('" + std::to_string(host.id) + R"(', 'secret', false);
      const until = Date.now() + 60000;
      while (Date.now() < until && !(s.active && s.tools.manageable.length > 0 && s.media.config && document.querySelector('button[data-tool="actions"], [data-tool="actions"] button')))
        await new Promise((r) => setTimeout(r, 100));
      return JSON.parse(JSON.stringify({ active: s.active, control: s.permissions.control, admin: s.permissions.admin,
               manageable: s.tools.manageable, height: s.media.config ? s.media.config.height : null }));)",
                                120s);
    if (connected.value("active", false)) {
      tabs = tl_test::run_js(view, kOpenActions, 60s);
      listed = tl_test::run_js(view, with_pid(kListProcesses, sleeper.pid), 90s);
      if (listed.is_object() && !listed["row"].is_null()) {
        tl_test::run_js(view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", 10s);
        tl_test::pump_until([] { return false; }, 1s);
        tl_test::beside_main_loop([&] { return tools_live_screen->desktop->screenshot(shot); });
        ended = tl_test::run_js(view, with_pid(kEndProcess, sleeper.pid), 90s);
      }
      low_config = tl_test::run_js(view, kLowQuality, 90s);
    }
  });
  ASSERT_EQ(status, 0);

  ASSERT_TRUE(connected.is_object()) << connected;
  EXPECT_EQ(connected["active"], true) << connected;
  EXPECT_EQ(connected["control"], true) << connected;
  EXPECT_EQ(connected["admin"], true) << connected;
  EXPECT_EQ(connected["manageable"], json::array({"restart", "processes", "wake", "kill"})) << connected;
  // The host's screen is 1080 high; a busy host steps its picture down within the first seconds.
  ASSERT_TRUE(connected["height"].is_number()) << connected;
  EXPECT_GT(connected["height"].get<int>(), 0) << connected;
  EXPECT_LE(connected["height"].get<int>(), 1080) << connected;

  EXPECT_EQ(tabs, json::array({"Computer", "Running programs"}));
  ASSERT_TRUE(listed.is_object()) << listed;
  ASSERT_TRUE(listed["row"].is_array()) << listed;
  EXPECT_GT(listed["rows"].get<int>(), 1) << listed;
  EXPECT_EQ(listed["row"][0], "sleep") << listed;
  EXPECT_TRUE(fs::exists(shot)) << shot;

  EXPECT_EQ(ended, "finished");
  EXPECT_NE(sleeper.ended_by(30s), 0) << "the process " << sleeper.pid << " is still running";

  ASSERT_TRUE(low_config.is_object()) << low_config;
  EXPECT_LE(low_config["height"].get<int>(), 720) << low_config;
  EXPECT_GT(low_config["height"].get<int>(), 0) << low_config;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_tools_live_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_SESSION_TOOLS_LIVE", .folder_prefix = "tl-session-tools-live", .plain_language = true});
  return true;
}();

}  // namespace
