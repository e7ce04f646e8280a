// Screenshots saved from the real main page (the program's start in-process under Xvfb and
// openbox, on a private session bus with private folders): the page's PNG bytes and partner
// header reach the file unchanged, a JPEG is refused without the shutter, and the running
// session's entry counts the picture while the page hears "history-changed".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

tl_test::DesktopScreen* const screen = tl_test::add_screen(new tl_test::DesktopScreen);

bool bridged(WebKitWebView* view) {
  return tl_test::pump_until([&] { return tl_test::run_js(view, "return !!window.__TESSALINE__;", 180s) == true; },
                             180s);
}

// Saves `bytes` (a JS array expression) from the page with the partner header, when given; the
// path, or "error: <text>".
json save_from_page(WebKitWebView* view, const std::string& bytes, const std::string& partner) {
  const std::string options = partner.empty() ? "{}" : "{headers: {'x-partner': " + json(partner).dump() + "}}";
  return tl_test::run_js(view, "try { return await window.__TESSALINE__.invoke('save_screenshot', new Uint8Array(" +
                                   bytes + "), " + options + "); } catch (e) { return 'error: ' + String(e); }");
}

TEST(SavePage, ScreenshotsFromThePage) {
  ASSERT_TRUE(screen->desktop);
  json alone, jpeg, counted, heard;
  std::vector<std::string> sounds;
  std::uint32_t screenshots = 0;
  const fs::path downloads = fs::path(std::getenv("HOME")) / "Tessaline";

  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    auto state = app::state_of(app);
    ASSERT_TRUE(state);
    state->audio.play = [&sounds](core::audio::Tone tone, core::audio::StopFlag, bool, float) {
      sounds.emplace_back(tone.debug());
      return core::audio::Ringer(std::make_shared<std::atomic<bool>>(false), base::Thread{});
    };
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    auto* view = main->web_view();
    ASSERT_TRUE(bridged(view));

    alone = save_from_page(view, "[0x89, 0x50, 0x4E, 0x47, 0, 255, 7]", "12\u00e9");
    jpeg = save_from_page(view, "[0xFF, 0xD8, 0xFF, 0xE0, 1]", "");

    app::history_change(app, [](app::history::List& list) {
      app::history::Entry e;
      e.id = 7;
      list.insert(list.begin(), e);
    });
    *state->viewer_entry.lock() = 7;
    tl_test::pump_until([] { return false; }, 1s);  // that change's own event goes first
    ASSERT_EQ(tl_test::run_js(view, "window.told = 0; await window.__TESSALINE__.listen('history-changed', "
                                    "() => { window.told += 1; }); return true;"),
              true);
    counted = save_from_page(view, "[0x89, 0x50, 0x4E, 0x47]", "123 456 789");
    tl_test::pump_until([&] { return tl_test::run_js(view, "return window.told;") == 1; }, 30s);
    heard = tl_test::run_js(view, "return window.told;");
    screenshots = state->history.lock()->front().screenshots;
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  const std::regex date_only(R"(Tessaline \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)");
  const std::regex with_partner(R"(Tessaline 123456789 \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)");
  ASSERT_TRUE(alone.is_string()) << alone;
  EXPECT_EQ(fs::path(alone.get<std::string>()).parent_path(), downloads);
  EXPECT_TRUE(std::regex_match(fs::path(alone.get<std::string>()).filename().string(), date_only)) << alone;
  EXPECT_EQ(tl_test::read_file(alone.get<std::string>()), std::string("\x89PNG\0\xFF\x07", 7));
  EXPECT_EQ(jpeg, "error: unknown");
  ASSERT_TRUE(counted.is_string()) << counted;
  EXPECT_TRUE(std::regex_match(fs::path(counted.get<std::string>()).filename().string(), with_partner)) << counted;
  EXPECT_EQ(sounds, (std::vector<std::string>{"Shutter", "Shutter"}));
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(screenshots, 1u);
}

const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SAVE_PAGE_SESSION", .folder_prefix = "tl-save-page", .plain_language = true});
  return true;
}();

}  // namespace
