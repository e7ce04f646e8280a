// The host's windows as a person at the host sees them: the program's pages in real windows on
// an Xvfb with openbox, one 3840×1080 screen shown as two monitors, each case run without and
// with a compositing manager (xcompmgr). The window work runs on the shared runtime and reaches
// the windows through the main loop, as in the program. Screenshots go to the build's
// test-output/host_windows folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/host_windows/screens.hpp"
#include "app/shell/app.hpp"
#include "app/shell/call.hpp"
#include "app/shell/window.hpp"
#include "app/shell/pages.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "proto/keys.hpp"
#include "testing/child.hpp"
#include "testing/command.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"
#include "testing/xclient.hpp"

extern char** environ;
// From GDK's X11 backend (its header brings Xlib's macros along).
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

namespace fs = std::filesystem;
using app::shell::Application;
using app::shell::Monitor;
using app::shell::RunEvent;

constexpr const char* root_colour = "#336699";
// The line the chat window's page gets from the state call.
constexpr const char* chat_line = "Hi <b>x</b>";

// The screen, its root painted one colour.
struct HostScreen : tl_test::DesktopScreen {
  void SetUp() override {
    ASSERT_NO_THROW(desktop = std::make_unique<tl_test::Desktop>("3840x1080x24"));
    ASSERT_EQ(desktop->run(std::string("xsetroot -solid '") + root_colour + "'"), 0);
    // Two monitors on the one screen, where the server supports them.
    desktop->run("xrandr --setmonitor '*left' 1920/508x1080/286+0+0 none >/dev/null 2>&1");
    desktop->run("xrandr --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null 2>&1");
  }
};
tl_test::DesktopScreen* const screen = tl_test::add_screen(new HostScreen);

fs::path output_dir() {
  const fs::path dir = tl_test::binary_dir() / "test-output" / "host_windows";
  fs::create_directories(dir);
  return dir;
}

fs::path session_dir() {
  const char* s = std::getenv("TL_HOST_WINDOWS_SESSION");
  return s ? fs::path(s) : fs::temp_directory_path();
}

Monitor screen_monitor(std::string name, app::shell::Rect r, bool primary = false) {
  return Monitor{std::move(name), r, r, 1, primary};
}

class HostWindowsDesktop : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { ASSERT_TRUE(screen->desktop); }

  [[nodiscard]] bool composited_run() const { return GetParam(); }
  [[nodiscard]] std::string run_name() const { return composited_run() ? "composited" : "plain"; }

  // Turns the main loop until `done` holds, 50 ms between checks; false after 60 s.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return tl_test::pump_slowly_until(done, limit);
  }

  // Turns the main loop for a while.
  static void pause(std::chrono::seconds d) { (void)wait_until([] { return false; }, d); }

  static std::string x(const std::string& command) {
    return tl_test::output_of("DISPLAY=" + screen->desktop->display() + " " + command + " 2>/dev/null");
  }

  // The X window of the window labelled `label`, or 0.
  static unsigned long xid(Application& app, const std::string& label) {
    auto* w = app.window(label);
    if (!w || !w->widget()) return 0;
    GdkWindow* g = gtk_widget_get_window(w->widget());
    return g ? gdk_x11_window_get_xid(g) : 0;
  }

  // Where xwininfo sees a window: absolute x, y, width, height.
  static std::vector<int> placed(unsigned long id) {
    std::vector<int> out(4, -1);
    std::istringstream in(x("xwininfo -id " + std::to_string(id)));
    const std::pair<const char*, int> keys[] = {
        {"Absolute upper-left X:", 0}, {"Absolute upper-left Y:", 1}, {"Width:", 2}, {"Height:", 3}};
    for (std::string line; std::getline(in, line);)
      for (const auto& [key, i] : keys)
        if (const auto at = line.find(key); at != std::string::npos) out[i] = std::stoi(line.substr(at + std::string(key).size()));
    return out;
  }
  static std::string property(unsigned long id, const std::string& name) {
    return x("xprop -id " + std::to_string(id) + " " + name);
  }
  static bool mapped(unsigned long id) { return x("xwininfo -id " + std::to_string(id)).find("IsViewable") != std::string::npos; }

  // The screen as a PNG; the colour of pixel (px, py) as "r,g,b".
  fs::path shot(const std::string& name) const {
    const fs::path p = output_dir() / (name + "-" + run_name() + ".png");
    EXPECT_EQ(screen->desktop->run("import -window root '" + p.string() + "'"), 0);
    return p;
  }
  static std::string pixel(const fs::path& png, int px, int py) {
    return tl_test::output_of("convert '" + png.string() + "' -format '%[fx:int(255*p{" + std::to_string(px) + "," +
                              std::to_string(py) + "}.r+0.5)],%[fx:int(255*p{" + std::to_string(px) + "," +
                              std::to_string(py) + "}.g+0.5)],%[fx:int(255*p{" + std::to_string(px) + "," +
                              std::to_string(py) + "}.b+0.5)]' info: 2>/dev/null");
  }

  // Runs `body` in a shell with the program's pages, the program's state and a set of host
  // windows on the shell's desk; two monitors unless the desktop already reports them.
  void run(const std::function<void(Application&, app::host_windows::HostScreens&)>& body) {
    std::optional<tl_test::Compositor> compositor;
    if (composited_run()) {
      compositor.emplace();
      ASSERT_TRUE(compositor->started());
    }
    app::shell::Config config;
    config.assets = &app::shell::program_pages();
    Application app(config, {"host-windows-test"});
    const fs::path dir = session_dir() / ("state-" + run_name());
    fs::create_directories(dir);
    auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                                 app::Settings{}, app::account::Stored{});
    ASSERT_TRUE(app.manage(state));
    std::shared_ptr<app::host_windows::HostScreens> shown;
    // The pages' calls, answered as the program's commands would.
    app.invoke_handler = [&](const app::shell::Call& call) {
      if (call.command() == "glow_notices" && shown) {
        call.reply(shown->glow_notices());
        return true;
      }
      if (call.command() == "host_chat_state") {
        call.reply(nlohmann::json::array({{{"text", chat_line}, {"at", 1'772'445'600'000}, {"mine", false}}}));
        return true;
      }
      return false;
    };
    app.on_run_event = [&](const RunEvent& e) {
      if (e.kind != RunEvent::Kind::Ready) return;
      const auto listed = app.monitors();
      if (!listed || listed->size() < 2) {
        // The server keeps no monitors of its own on one screen: the two halves stand in.
        monitors_ = {screen_monitor("left", {0, 0, 1920, 1080}, true), screen_monitor("right", {1920, 0, 1920, 1080})};
        app.monitor_source = [this] { return monitors_; };
      }
      EXPECT_TRUE(wait_until([&] { return app.composited() == composited_run(); }));
      auto screens = std::make_shared<app::host_windows::HostScreens>(app::host_windows::shell_desk(app), *state,
                                                                      base::Runtime::shared().executor());
      shown = screens;
      body(app, *screens);
      bool stopped = false;
      asio::co_spawn(base::Runtime::shared().executor(), screens->stop(), [&](std::exception_ptr) {
        Application::run_on_main([&] { stopped = true; });
      });
      EXPECT_TRUE(wait_until([&] { return stopped; }));
      app.exit(0);
    };
    app.run();
  }

  std::vector<Monitor> monitors_;
};

TEST_P(HostWindowsDesktop, TheGlowFramesEachMonitorAndLetsClicksThrough) {
  tl_test::XClient client;
  // A window under the right monitor's glow, taking clicks.
  const xcb_window_t below = client.window(1920, 0, 1920, 1080);
  x("xdotool windowmove --sync " + std::to_string(below) + " 1920 0");
  run([&](Application& app, app::host_windows::HostScreens& screens) {
    const auto before = shot("before-glow");
    screens.session_glow(true);
    ASSERT_TRUE(wait_until([&] {
      for (const char* label : {"glow-0", "glow-1"})
        if (!xid(app, label) || !mapped(xid(app, label))) return false;
      return true;
    }));
    EXPECT_TRUE(app.window("glow-0")->uri().ends_with("/glow?main=1")) << app.window("glow-0")->uri();
    EXPECT_TRUE(app.window("glow-1")->uri().ends_with("/glow")) << app.window("glow-1")->uri();
    const std::vector<std::vector<int>> expected = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    for (int i = 0; i < 2; ++i) {
      const auto id = xid(app, "glow-" + std::to_string(i));
      EXPECT_TRUE(wait_until([&] { return placed(id) == expected[i]; }, std::chrono::seconds(10))) << i;
      const auto state = property(id, "_NET_WM_STATE");
      EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
      EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    }
    // Until the pages have painted and, without a compositor, the cut to the frame band has
    // reached the screen, the monitor's centre can still show the window's first ground: it is
    // read until it shows what lay below the glow (the root, or its compositor's picture).
    const std::string below_colour = pixel(before, 960, 540);
    auto during = shot("glow");
    (void)wait_until([&] { return pixel(during = shot("glow"), 960, 540) == below_colour; }, std::chrono::seconds(30));
    EXPECT_EQ(pixel(during, 960, 540), below_colour);
    if (!composited_run()) {
      EXPECT_EQ(pixel(during, 960, 540), "51,102,153") << "the root's colour";
    }

    // A click at the right monitor's centre reaches the window below. The glow's empty input
    // shape is set again as it is mapped, from the main loop, which turns while the click is
    // awaited; on a busy machine the map can come late, so the click is tried again every two
    // seconds, for 20 s at most.
    bool reached = false;
    for (int attempt = 0; attempt < 10 && !reached; ++attempt) {
      x("xdotool mousemove --sync 10 10");
      x("xdotool mousemove --sync 2880 540 click 1");
      reached = wait_until(
          [&] {
            while (const auto e = client.queued())
              if (e->type == XCB_BUTTON_PRESS && e->window == below) return true;
            return false;
          },
          std::chrono::seconds(2));
    }
    EXPECT_TRUE(reached)
        << "under the pointer: " << x("xdotool getmouselocation --shell") << "below: " << below << " "
        << fmt::format("{}", fmt::join(placed(below), ",")) << " glow-1: " << xid(app, "glow-1");

    screens.session_glow(false);
    EXPECT_TRUE(wait_until([&] { return !app.window("glow-0") && !app.window("glow-1"); }));
  });
}

TEST_P(HostWindowsDesktop, ChatAndBadgeSitOnThePrimaryMonitorAndGoWithTheSession) {
  run([&](Application& app, app::host_windows::HostScreens& screens) {
    const auto listed = app.monitors();
    ASSERT_TRUE(listed && !listed->empty());
    Monitor primary = listed->front();
    for (const auto& m : *listed)
      if (m.primary) primary = m;
    const auto& w = primary.work_area;

    screens.session_glow(true);
    screens.open_chat_window();
    screens.open_recording_badge();
    ASSERT_TRUE(wait_until([&] {
      for (const char* label : {"chat", "recording-1"})
        if (!xid(app, label) || !mapped(xid(app, label))) return false;
      return true;
    }));
    const auto chat = xid(app, "chat");
    const std::vector<int> chat_at = {w.x + w.width - 336, w.y + w.height - 316, 320, 300};
    EXPECT_TRUE(wait_until([&] { return placed(chat) == chat_at; }, std::chrono::seconds(10)))
        << placed(chat)[0] << "," << placed(chat)[1];
    const auto badge = xid(app, "recording-1");
    const std::vector<int> badge_at = {w.x + (w.width - 300) / 2, w.y + 8, 300, 44};
    EXPECT_TRUE(wait_until([&] { return placed(badge) == badge_at; }, std::chrono::seconds(10)))
        << fmt::format("{}", fmt::join(placed(badge), ","));
    const auto desktop = property(badge, "_NET_WM_DESKTOP");
    EXPECT_NE(desktop.find("4294967295"), std::string::npos) << "on every desktop: " << desktop;
    pause(std::chrono::seconds(2));  // for a picture with the pages painted
    shot("chat-and-badge");

    // The session ends.
    screens.session_glow(false);
    screens.close_recording_badge();
    screens.close_chat_window();
    EXPECT_TRUE(wait_until([&] {
      for (const auto& label : app.labels())
        if (label.starts_with("glow-") || label == "chat" || label.starts_with("recording-")) return false;
      return true;
    })) << fmt::format("{}", fmt::join(app.labels(), " "));
  });
}

// The glow with its errand card, the chat window with a line and the badge, as they show. Without
// a compositor the frame's band shows the frame's colour across its width (not the web view's
// white ground), and the card's last line lies fully inside the card's cut.
TEST_P(HostWindowsDesktop, TheCardChatAndBadgeShowAndTheBandIsTheFramesColour) {
  // Stands still: the notices stay until the pictures are taken.
  base::VirtualClock clock(std::chrono::system_clock::now());
  run([&](Application& app, app::host_windows::HostScreens& screens) {
    app::state_of(app)->clock = &clock;
    // What lies below the windows: the root, or its compositor's picture.
    const std::string below = pixel(shot("before-card"), 60, 540);
    const std::string long_name(200, 'W');
    for (const char* action : {"quit", "open", "fetch"})
      screens.errand_glow({{"action", action}, {"viewer", "Tech-1"}, {"program", long_name}});
    screens.open_chat_window();
    screens.open_recording_badge();
    ASSERT_TRUE(wait_until([&] {
      for (const char* label : {"glow-0", "glow-1", "chat", "recording-1"})
        if (!xid(app, label) || !mapped(xid(app, label))) return false;
      return true;
    }));
    // The card's last line in screen pixels (glow-0 covers the left monitor from its corner).
    nlohmann::json last;
    EXPECT_TRUE(wait_until([&] {
      last = tl_test::run_js(app.window("glow-0")->web_view(),
                             "const l = [...document.querySelectorAll('[data-glow-line]')];"
                             "if (l.length < 3) return null;"
                             "const r = l[2].getBoundingClientRect();"
                             "return [Math.ceil(r.left), Math.ceil(r.top), Math.floor(r.right), Math.floor(r.bottom)];",
                             std::chrono::seconds(10));
      return last.is_array();
    })) << last;
    nlohmann::json chat;
    EXPECT_TRUE(wait_until([&] {
      chat = tl_test::run_js(app.window("chat")->web_view(),
                             "return document.querySelector('[data-chat-line]')?.textContent.trim() ?? null;",
                             std::chrono::seconds(10));
      return chat == chat_line;
    })) << chat;

    const auto is_teal = [](const std::string& rgb) {
      int r = 0, g = 0, b = 0;
      return std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g, &b) == 3 && r < 100 && g > 140 && b > 120;
    };
    // The band, left, top, bottom and right on the left monitor, and the right monitor's far edge.
    std::vector<std::pair<int, int>> band = {{0, 540}, {1, 700}, {960, 1}, {960, 1078}, {1918, 300}, {3838, 540}};
    if (!composited_run())
      for (const auto& more : {std::pair{20, 540}, {38, 540}, {960, 38}, {1884, 540}, {960, 1044}})
        band.push_back(more);
    ASSERT_TRUE(last.is_array() && last.size() == 4) << last;
    const int l = last[0], t = last[1], r = last[2], b = last[3];
    // Inside the 320×280 cut 20 px from the top-right corner.
    EXPECT_TRUE(l >= 1580 && r <= 1900 && t >= 20 && b <= 300) << last;
    const auto is_card = [](const std::string& rgb) {
      int cr = 0, cg = 0, cb = 0;
      return std::sscanf(rgb.c_str(), "%d,%d,%d", &cr, &cg, &cb) == 3 && cr > 200 && cg > 200 && cb > 200;
    };
    const std::pair<int, int> corners[] = {{l + 1, t + 1}, {r - 1, t + 1}, {l + 1, b - 1}, {r - 1, b - 1}};

    // Read until the windows have painted: the band, what lies past it, and the line's corners
    // showing the card.
    fs::path during;
    const auto painted = [&] {
      during = shot("glow-card-chat-badge");
      return std::all_of(band.begin(), band.end(), [&](const auto& p) { return is_teal(pixel(during, p.first, p.second)); }) &&
             pixel(during, 60, 540) == below &&
             std::all_of(std::begin(corners), std::end(corners), [&](const auto& p) { return is_card(pixel(during, p.first, p.second)); });
    };
    EXPECT_TRUE(wait_until(painted, std::chrono::seconds(30)));
    for (const auto& [px, py] : band) EXPECT_TRUE(is_teal(pixel(during, px, py))) << px << "," << py << " " << pixel(during, px, py);
    EXPECT_EQ(pixel(during, 60, 540), below) << "past the band: what lies below";
    if (!composited_run()) {
      EXPECT_EQ(below, "51,102,153") << "the root's colour";
    }
    for (const auto& [px, py] : corners) EXPECT_TRUE(is_card(pixel(during, px, py))) << px << "," << py << " " << pixel(during, px, py);
    const std::string darkest = tl_test::output_of(fmt::format("convert '{}' -crop {}x{}+{}+{} +repage -format '%[fx:minima.intensity]' info: 2>/dev/null",
                                                               during.string(), r - l, b - t, l, t));
    EXPECT_LT(std::stod(darkest.empty() ? "1" : darkest), 0.5) << "the line's text";
  });
}

TEST_P(HostWindowsDesktop, PrivacyBlacksOutEveryMonitorAndFollowsANewOne) {
  LogCapture logs;
  run([&](Application& app, app::host_windows::HostScreens& screens) {
    std::optional<std::pair<std::uint64_t, bool>> turned;
    asio::co_spawn(base::Runtime::shared().executor(), screens.privacy_turn(true),
                   [&](std::exception_ptr, std::pair<std::uint64_t, bool> r) {
                     Application::run_on_main([&turned, r] { turned = r; });
                   });
    ASSERT_TRUE(wait_until([&] { return turned.has_value(); }));
    EXPECT_TRUE(turned->second);
    ASSERT_TRUE(wait_until([&] {
      for (const char* label : {"privacy-1-0", "privacy-1-1"})
        if (!xid(app, label) || !mapped(xid(app, label))) return false;
      return true;
    }));
    // Black over both monitors once the covers have painted.
    const std::pair<int, int> spots[] = {{960, 540}, {2880, 540}, {10, 10}, {3830, 1070}};
    const auto black = [&] {
      const auto covered = shot("privacy");
      return std::all_of(std::begin(spots), std::end(spots),
                         [&](const auto& at) { return pixel(covered, at.first, at.second) == "0,0,0"; });
    };
    EXPECT_TRUE(wait_until(black));

    screens.watch_privacy_screens(turned->first);
    // The watcher's first look at the monitors comes before they change.
    pause(std::chrono::seconds(2));
    // The right half becomes two monitors.
    const bool seam = static_cast<bool>(app.monitor_source);
    if (seam) {
      monitors_ = {screen_monitor("left", {0, 0, 1920, 1080}, true), screen_monitor("mid", {1920, 0, 960, 1080}),
                   screen_monitor("far", {2880, 0, 960, 1080})};
    } else {
      x("xrandr --delmonitor right");
      x("xrandr --setmonitor mid 960/254x1080/286+1920+0 none");
      x("xrandr --setmonitor far 960/254x1080/286+2880+0 none");
    }
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return app.window("privacy-2-2") && !app.window("privacy-1-0"); }))
        << (seam ? "monitor seam " : "desktop's monitors ") << fmt::format("{}", fmt::join(app.labels(), " "));
    RecordProperty("rebuilt_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - changed)
                                                            .count()));
    EXPECT_TRUE(logs.contains("[privacy] screens changed: 2 -> 3"));

    turned.reset();
    asio::co_spawn(base::Runtime::shared().executor(), screens.privacy_turn(false),
                   [&](std::exception_ptr, std::pair<std::uint64_t, bool> r) {
                     Application::run_on_main([&turned, r] { turned = r; });
                   });
    ASSERT_TRUE(wait_until([&] { return turned.has_value(); }));
    for (const auto& label : app.labels()) EXPECT_FALSE(label.starts_with("privacy-")) << label;
  });
}

INSTANTIATE_TEST_SUITE_P(Compositing, HostWindowsDesktop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& run) { return run.param ? "WithCompositor" : "WithoutCompositor"; });

// Before main: the test program runs itself again on a private session bus with private folders.
struct Session {
  Session() { tl_test::rerun_in_private_session({.marker = "TL_HOST_WINDOWS_SESSION", .folder_prefix = "tl-host-windows"}); }
} session;

}  // namespace
