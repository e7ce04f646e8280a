// The microphone test in the real program (its start in-process under Xvfb and openbox, on a
// private session bus with private folders), on user-space ALSA whose default input is a `null`
// PCM: the main page hears "mic-level" while the settings page's test runs, and destroying the
// settings window ends the test and its events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

tl_test::DesktopScreen* const screen = tl_test::add_screen(new tl_test::DesktopScreen);

// A silent microphone and a speaker that writes into a file of the private HOME.
void use_quiet_sound() {
  const fs::path home = std::getenv("HOME");
  const fs::path config = home / "asound.conf";
  std::ofstream(config) << "pcm.null { type null }\n"
                        << "pcm.quiet { type asym capture.pcm \"null\" hint { show on description \"Quiet Mic\" } }\n"
                        << "pcm.!default { type asym playback.pcm { type file slave.pcm \"null\" file \""
                        << (home / "speaker.raw").string() << "\" format \"raw\" } capture.pcm \"quiet\" }\n";
  setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

// Whether the page has its bridge.
bool bridged(WebKitWebView* view) {
  return tl_test::pump_until([&] { return tl_test::run_js(view, "return !!window.__TESSALINE__;", 180s) == true; },
                             180s);
}

TEST(SoundWindow, TheMainPageHearsTheTestUntilTheSettingsWindowGoes) {
  ASSERT_TRUE(screen->desktop);
  use_quiet_sound();
  json started, heard_while_running, stopped_with_window;
  bool test_running = false, test_left = true, settings_gone = false;
  std::size_t after_close = 0, later = 0;

  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    auto state = app::state_of(app);
    ASSERT_TRUE(state);
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(bridged(main->web_view()));
    ASSERT_EQ(tl_test::run_js(main->web_view(),
                              "window.levels = []; await window.__TESSALINE__.listen('mic-level', "
                              "e => window.levels.push(e.payload)); return true;"),
              true);
    app::shell::WindowSpec spec;
    spec.label = "settings";
    spec.url = "settings.html";
    spec.title = "Tessaline settings";
    spec.width = 880;
    spec.height = 820;
    auto settings = app.create_window(spec);
    ASSERT_TRUE(settings);
    ASSERT_TRUE(bridged((*settings)->web_view()));
    started = tl_test::run_js((*settings)->web_view(),
                              "return await window.__TESSALINE__.invoke('mic_test', {on: true});", 60s);
    const auto levels = [&] { return tl_test::run_js(main->web_view(), "return window.levels;"); };
    tl_test::pump_until([&] { return levels().size() >= 3; }, 30s);
    heard_while_running = levels();
    test_running = state->mic_test.lock()->has_value();

    (*settings)->destroy();
    settings_gone = tl_test::pump_until([&] { return app.window("settings") == nullptr; }, 30s);
    test_left = state->mic_test.lock()->has_value();
    // Events sent before the stop may still be on their way; none follows them.
    tl_test::pump_until([] { return false; }, 1s);
    after_close = levels().size();
    tl_test::pump_until([] { return false; }, 1s);
    later = levels().size();
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  EXPECT_EQ(started, nullptr);
  ASSERT_TRUE(heard_while_running.is_array()) << heard_while_running;
  EXPECT_GE(heard_while_running.size(), 3u);
  for (const auto& level : heard_while_running) EXPECT_EQ(level, 0.0);
  EXPECT_TRUE(test_running);
  EXPECT_TRUE(settings_gone);
  EXPECT_FALSE(test_left);
  EXPECT_EQ(later, after_close);
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SOUND_WINDOW_SESSION", .folder_prefix = "tl-sound-window", .plain_language = true});
  return true;
}();

}  // namespace
