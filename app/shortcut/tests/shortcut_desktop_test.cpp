// A shortcut made by the real main page and opened by the desktop: the program runs in this
// process on a private desktop with private folders, the test build of the program is the
// handler of the link scheme, and `gtk-launch` starts the menu entry the page had made. The link
// comes back to the running program and is taken as the program it was made for.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/links/links.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/shell/config.hpp"
#include "app/shortcut/icon.hpp"
#include "app/shortcut/store.hpp"
#include "app/testing/live_pages.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/rendezvous-lab/lab.hpp"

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

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

TEST(ShortcutDesktop, TheMenuEntryOpensTheProgramInTheRunningProgram) {
  ASSERT_TRUE(screen->desktop);
  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  // The link handler the program writes runs the test build of the program.
  ::setenv("APPIMAGE", TL_TESSALINE, 1);
  const fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  const fs::path handler = applications / (std::string(app::shell::identifier) + ".desktop");
  const std::string key = app::shortcut::key("123456789", "Photo Editor");

  // A red picture in a light-grey tile, as the page sends it.
  app::shortcut::Picture tile = app::shortcut::Picture::blank(64, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      const bool centre = x >= 16 && x < 48 && y >= 16 && y < 48;
      const std::array<std::uint8_t, 4> c = centre ? std::array<std::uint8_t, 4>{220, 20, 30, 255}
                                                    : std::array<std::uint8_t, 4>{200, 200, 200, 255};
      std::copy_n(c.begin(), 4, tile.at(x, y));
    }
  const std::string icon = "data:image/png;base64," + base64(app::shortcut::encode_png(tile).value());

  json made;
  bool registered = false;
  int launched = -1;
  std::optional<std::pair<std::string, std::string>> taken;
  app::run::Options options;
  // Each link handed to the program is taken at once, before the page could.
  options.open_links = [&](app::shell::Application& app, const std::vector<std::string>& urls) {
    app::links::open_links(app, urls);
    if (auto state = app::state_of(app)) {
      if (auto link = app::links::take_program_link(*state)) taken = std::move(link);
    }
  };
  options.after_setup = [&](app::shell::Application& app) {
    app::shell::Window* main = app.window("main");
    if (!main) {
      ADD_FAILURE() << "no main window";
      return app.exit(1);
    }
    registered = tl_test::pump_until([&] { return fs::exists(handler); }, 60s);
    if (!tl_test::page_shows(main->web_view(),
                             "window.__TESSALINE__ && document.querySelector('main[data-screen=\"home\"]')")) {
      ADD_FAILURE() << "the home screen did not show";
      return app.exit(1);
    }
    made = tl_test::page_script(main->web_view(), "",
                                "try { return await window.__TESSALINE__.invoke('create_program_shortcut', {id: "
                                "'123456789', program: 'Photo Editor', label: 'Photo Editor', icon: '" +
                                    icon + "', desktop: false, dock: false}); } catch (e) { return {err: String(e)}; }",
                                60s);
    launched = run_pumping("gtk-launch tessaline-" + key);
    tl_test::pump_until([&] { return taken.has_value(); }, 60s);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  const int status = app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false);

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(registered);
  const std::string entry = (applications / ("tessaline-" + key + ".desktop")).string();
  EXPECT_EQ(made, json({{"id", "123456789"}, {"program", "Photo Editor"}, {"label", "Photo Editor"},
                        {"files", {entry}}, {"dock", false}}));
  EXPECT_EQ(launched, 0);
  EXPECT_EQ(taken, std::optional(std::pair<std::string, std::string>("123456789", "Photo Editor")));
  // The icon holds the picture without its tile: red in the middle, no grey.
  const auto drawn = app::shortcut::decode_png([&] {
    const std::string bytes =
        tl_test::read_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier / "icons" / key / "icon.png");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }());
  ASSERT_TRUE(drawn);
  EXPECT_EQ(std::vector<std::uint8_t>(drawn->at(60, 128), drawn->at(60, 128) + 4), (std::vector<std::uint8_t>{220, 20, 30, 255}));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SHORTCUT_DESKTOP_SESSION", .folder_prefix = "tl-shortcut-desktop", .plain_language = true});
  return true;
}();

}  // namespace
