// The program's real start under Xvfb and openbox on a private session bus with private HOME and
// XDG folders: the set-up, the main window and a page's command, second starts handing over
// deep links, a start that cannot set up, and starts with "--hidden" with and without a tray
// (the test serves the desktop's StatusNotifierWatcher). The test runs itself again under
// dbus-run-session (see the end of the file); the second starts are the real program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/applog.hpp"
#include "app/program/commands_settings.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/shell/config.hpp"
#include "app/shell/tray.hpp"
#include "app/tray/tray.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string program = TL_TESSALINE;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier; }

// Runs a shell command on a thread of its own while the main loop turns (a second start needs
// the first to answer); its exit status.
int run_while_pumping(const std::string& command) {
  std::atomic<bool> done{false};
  int status = -1;
  std::jthread t([&] {
    status = std::system(command.c_str());
    done = true;
  });
  EXPECT_TRUE(tl_test::pump_until([&] { return done.load(); }, 180s)) << command;
  t.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

tl_test::StatusNotifierWatcher watcher;

// One X server for every start made here, in-process ones among them.
tl_test::DesktopScreen* const screen = tl_test::add_screen(new tl_test::DesktopScreen);

class Start : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(screen->desktop);
    desktop_ = screen->desktop.get();
  }
  tl_test::Desktop* desktop_ = nullptr;
};

// Runs first, while no program holds the bus name: a plain file where the configuration folder
// belongs stops the start.
TEST_F(Start, AStartThatCannotSetUpStops) {
  const fs::path root = fs::path(std::getenv("HOME")) / "broken";
  fs::create_directories(root);
  std::ofstream(root / app::shell::identifier) << "not a folder";
  const fs::path err = root / "stderr.txt";
  const std::string cmd = "XDG_CONFIG_HOME=" + root.string() + " NO_COLOR=1 timeout 120 " + program + " >/dev/null 2>" +
                          err.string();
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101) << "124: the program did not stop";
  EXPECT_NE(read(err).find("Failed to setup app: "), std::string::npos) << read(err);
}

// A start as the start-at-login entry makes it: the tray icon is there, no window is mapped
// until a later start asks for the main window.
TEST_F(Start, AHiddenStartWithATrayMapsNoWindow) {
  if (!watcher.bus()) {
    ASSERT_NO_THROW(watcher.start());
  }
  watcher.items.clear();
  bool tray = false, hidden = false, registered = false, page = false, raised = false;
  std::string mapped = "?";
  int second = -1;
  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    tray = app::tray::available(app);
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    hidden = !main->is_visible();
    registered = tl_test::pump_until([&] { return !watcher.items.empty(); }, 60s);
    // The page has loaded and answers: a window shown at the start would be mapped by now.
    page = tl_test::pump_until(
        [&] { return tl_test::run_js(main->web_view(), "return !!window.__TESSALINE__;", 180s) == true; }, 180s);
    mapped = desktop_->visible_window("Tessaline");
    // A later start brings the window forward, which this check sees.
    second = run_while_pumping(program + " >/dev/null 2>&1");
    raised = tl_test::pump_until([&] { return !desktop_->visible_window("Tessaline").empty(); }, 60s);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({program, "--hidden"}, options, false), 0);
  EXPECT_TRUE(tray);
  EXPECT_TRUE(registered);
  // One icon: the indicator library may register its item again (when its menu changes), which
  // a panel takes as the same icon.
  std::set<std::string> icons;
  for (const auto& item : watcher.items) icons.insert(item.bus + item.path);
  EXPECT_EQ(icons.size(), 1u) << watcher.items.size() << " registrations";
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(page);
  EXPECT_EQ(mapped, "");
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(raised);
}

// Without a tray icon a hidden program could not be reached: the main window shows.
TEST_F(Start, AHiddenStartWithoutATrayShowsTheMainWindow) {
  app::shell::use_indicator_libraries({"libnot-an-indicator.so.1"});
  bool tray = true, shown = false;
  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    tray = app::tray::available(app);
    shown = tl_test::pump_until([&] { return !desktop_->visible_window("Tessaline").empty(); }, 60s);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  const int code = app::run::run({program, "--hidden"}, options, false);
  app::shell::use_indicator_libraries(app::shell::default_indicator_libraries());
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(tray);
  EXPECT_TRUE(shown);
}

TEST_F(Start, TheProgramStartsAndTakesOverLaterStarts) {
  std::vector<std::vector<std::string>> opened;
  app::run::Options options;
  options.open_links = [&](app::shell::Application&, const std::vector<std::string>& links) {
    opened.push_back(links);
  };
  json page_settings;
  bool shown = false, bridge = false;
  int second = -1, extra = -1, https = -1;
  bool raised_by_link = false, raised_by_extra = false, raised_by_https = false;
  std::vector<std::vector<std::string>> opened_after_link, opened_after_others;

  options.after_setup = [&](app::shell::Application& app) {
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    shown = tl_test::pump_until([&] { return main->is_visible(); }, 60s);
    WebKitWebView* view = main->web_view();
    bridge = tl_test::pump_until(
        [&] { return tl_test::run_js(view, "return !!window.__TESSALINE__;", 180s) == true; }, 180s);
    page_settings = tl_test::run_js(view, "return await window.__TESSALINE__.invoke('get_settings', {});", 180s);

    // A second start with one link of our scheme: handed over, announced, the window raised.
    main->hide();
    second = run_while_pumping(program + " tessaline://app/123 >/dev/null 2>&1");
    tl_test::pump_until([&] { return !opened.empty(); }, 60s);
    raised_by_link = tl_test::pump_until([&] { return main->is_visible(); }, 60s);
    opened_after_link = opened;

    // Two extra arguments, or a link of another scheme: the window is raised, nothing else.
    main->hide();
    extra = run_while_pumping(program + " tessaline://app/1 tessaline://app/2 >/dev/null 2>&1");
    raised_by_extra = tl_test::pump_until([&] { return main->is_visible(); }, 60s);
    main->hide();
    https = run_while_pumping(program + " https://example.org/app/1 >/dev/null 2>&1");
    raised_by_https = tl_test::pump_until([&] { return main->is_visible(); }, 60s);
    tl_test::pump_until([] { return false; }, 1s);  // an event sent late would arrive here
    opened_after_others = opened;
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({program}, options), 0);

  // The start line, in the log file of the private HOME.
  const fs::path log = fs::path(std::getenv("HOME")) / ".local" / "state" / app::applog::app_id / "app.log";
  EXPECT_NE(read(log).find("[app] started, version "), std::string::npos);
  // The device key: 32 bytes, the owner's alone.
  const fs::path key = config_dir() / "host.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(shown);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(page_settings, json(app::settings_view(app::Settings{}, std::nullopt))) << page_settings.dump();

  EXPECT_EQ(second, 0);
  EXPECT_TRUE(raised_by_link);
  EXPECT_EQ(opened_after_link, (std::vector<std::vector<std::string>>{{"tessaline://app/123"}}));
  EXPECT_EQ(app::run::current_links(), std::vector<std::string>{"tessaline://app/123"});
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(https, 0);
  EXPECT_TRUE(raised_by_extra);
  EXPECT_TRUE(raised_by_https);
  EXPECT_EQ(opened_after_others, opened_after_link);
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_START_SESSION", .folder_prefix = "tl-start", .plain_language = true});
  return true;
}();

}  // namespace
