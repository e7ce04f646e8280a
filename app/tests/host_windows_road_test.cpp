// The host's own windows on the main road: the host is the test build of the program on a
// desktop of its own, the viewer the program in this process on another, driven with xdotool as
// a user would, both on rendezvous-lab.
// - With a compositing manager on the host's desktop (xcompmgr), as a user's runs one: a chat
//   line the viewer writes opens the host's chat window in the screen's bottom-right corner,
//   which shows it (its bubble on the screen) as the viewer wrote it (its text, selected there
//   and read from the host's primary selection, not markup); a reply typed there with xdotool
//   reaches the viewer's chat panel. After the session, the host (its
//   password remembered) opened from the viewer's unattended devices: the device panel's look at
//   its screen brings up the glow's errand card on the host's screen, and the host's log tells
//   of the screenshot errand.
// - Without one: during a session (session-probe as the viewer) the glow's band shows the
//   frame's colour across its 40 pixels at every edge, and what lies below it past them.
// Screenshots of both displays go to <build>/test-output/host-windows-road/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "testing/command.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/rendezvous-lab/lab.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* road_password = "road-Hw5c";
// The host's ground: neither the frame's teal nor white.
constexpr std::array<int, 3> ground{0x50, 0x30, 0x70};
constexpr int host_width = 1280, host_height = 720;

// A line with markup in it, which is to show as written; and the host's reply.
constexpr const char* viewer_line = "Hi <b>x</b>";
constexpr const char* host_reply = "Sure one moment";

// The host's chat window's size, and the colour of the bubble of a line the viewer wrote.
constexpr int chat_width = 320, chat_height = 300;
constexpr std::array<int, 3> bubble_colour{255, 237, 213};

road::Screens* const screens = tl_test::add_screen(new road::Screens("1280x720x24", "1280x800x24"));

fs::path shots_dir() {
  const fs::path dir = tl_test::binary_dir() / "test-output" / "host-windows-road";
  fs::create_directories(dir);
  return dir;
}

// The frame's teal (the glow's band, the card's border), and the card's white.
bool teal(const json& rgb) {
  return rgb.is_array() && rgb.size() == 3 && rgb[0].get<int>() < 100 && rgb[1].get<int>() > 140 &&
         rgb[2].get<int>() > 120;
}
bool whitish(const json& rgb) {
  return rgb.is_array() && rgb.size() == 3 && rgb[0].get<int>() > 200 && rgb[1].get<int>() > 200 &&
         rgb[2].get<int>() > 200;
}

// The darkest intensity (0 to 1) of the rectangle of `shot` at (x, y), w x h; 1 when it cannot be read.
double darkest(const fs::path& shot, int x, int y, int w, int h) {
  const std::string out = tl_test::output_of(fmt::format(
      "convert '{}' -crop {}x{}+{}+{} +repage -format '%[fx:minima.intensity]' info: 2>/dev/null", shot.string(), w, h,
      x, y));
  return out.empty() ? 1.0 : std::strtod(out.c_str(), nullptr);
}

// The share (0 to 1) of the pixels of `shot` within `area` that are near `rgb`; -1 when the
// picture cannot be read.
double colour_share(const fs::path& shot, const road::Placed& area, std::array<int, 3> rgb) {
  const std::string colour = fmt::format("rgb({},{},{})", rgb[0], rgb[1], rgb[2]);
  const std::string out = tl_test::output_of(fmt::format(
      "convert '{}' -crop {}x{}+{}+{} +repage -fuzz 6% -fill black +opaque '{}' -fill white -opaque '{}' "
      "-format '%[fx:mean]' info: 2>/dev/null",
      shot.string(), area.width, area.height, area.x, area.y, colour, colour));
  return out.empty() ? -1 : std::strtod(out.c_str(), nullptr);
}

// The host's primary selection (what a person selected on its screen last); "" without one.
std::string host_selection(const tl_test::Desktop& host) {
  return tl_test::output_of(
      fmt::format("DISPLAY='{}' timeout 10 xclip -o -selection primary 2>/dev/null", host.display()));
}

// The glow's errand card on the host's screen, 20 pixels from the top-right corner of its one
// monitor, 320 wide: its top, left and right padding are white, and its lines are dark text.
json card_on(const fs::path& shot) {
  const int left = host_width - 20 - 320;
  const json at = road::pixels(shot, {{left + 8, 40}, {host_width - 28, 40}, {left + 160, 25}});
  return {{"padding", at}, {"darkest", darkest(shot, left + 16, 34, 288, 90)}};
}
bool card_shows(const json& card) {
  if (!card.is_object() || !card.contains("padding") || !card["padding"].is_array()) return false;
  const json& p = card["padding"];
  return std::all_of(p.begin(), p.end(), whitish) && card.value("darkest", 1.0) < 0.5;
}

TEST(HostWindowsRoad, ChatGoesBothWaysAndAnErrandShowsItsCardOnTheHostsScreen) {
  ASSERT_TRUE(screens->host && screens->viewer);
  tl_test::Desktop& host_screen = *screens->host;
  const fs::path shots = shots_dir();

  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  ASSERT_EQ(host_screen.run(fmt::format("xsetroot -solid '#{:02x}{:02x}{:02x}'", ground[0], ground[1], ground[2])), 0);
  const road::Compositor compositor(host_screen.display());
  ASSERT_TRUE(compositor.started());
  road::HostProgram host(fs::path(std::getenv("HOME")) / "host-side", TL_TESSALINE, host_screen.display(), server,
                         road_password);
  ASSERT_TRUE(host.start()) << host.log();

  std::string id;
  bool remembered = false;
  json session, sent, selected_at, replied, left, looked, card;
  std::string selection;
  double line_share = -1;
  std::vector<road::Placed> chat;
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer viewer(program.view(), GTK_WIDGET(program.main.widget()), *screens->viewer);
    const auto on_host = [&](const std::string& command) {
      return road::run_pumping([&] { return host_screen.run(command); });
    };
    if (!viewer.wait_home(180s)) return give_up("the viewer's home screen did not show");
    if (!tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s))
      return give_up("the host did not come online\n" + host.log());
    (void)host_screen.run("xdotool search --onlyvisible --name '^Tessaline$' windowmove 0 0");
    (void)viewer.type_in(id, road_password);
    remembered = viewer.remember_password();
    if (!viewer.press_connect()) return give_up("no Connect button");
    session = viewer.wait_picture(120s);
    if (!session.value("picture", false)) return give_up("no picture: " + session.dump());

    // The viewer opens its chat panel and writes the line.
    const json board = viewer.tool("board");
    if (!board.contains("at") || !viewer.click(board["at"])) return give_up("no chat entry: " + board.dump());
    const std::string field = "document.querySelector('[data-chat-overlay] textarea')";
    if (viewer.js(fmt::format("return !!(await wait(() => {}, 10000));", field)) != true)
      return give_up("the chat panel did not open");
    if (!viewer.type_at(field, viewer_line)) return give_up("no chat field");
    (void)viewer.x("xdotool key Return");
    const std::string lines =
        "(mine) => [...document.querySelectorAll(`[data-chat-overlay] [data-chat-line][data-mine=${mine}]`)]"
                              ".map((l) => l.textContent.trim())";
    sent = viewer.js(fmt::format("await wait(() => ({0})(true).length, 10000); return ({0})(true);", lines));

    // It opens the host's chat window.
    tl_test::pump_until(
        [&] {
          chat = tl_test::beside_main_loop(
              [&] { return road::windows_sized(host_screen.display(), chat_width, chat_height); });
          return !chat.empty();
        },
        60s);
    if (chat.empty()) return give_up("no chat window on the host's screen\n" + host.log());
    const road::Placed c = chat.front();
    // A person there selects the window's text: a click on the log below the line, then Ctrl+A.
    // Until its page has painted the line the selection holds none of it: the selection is made
    // again, for 30 s at most.
    selected_at = json{c.x + c.width / 2, c.y + c.height / 2};
    tl_test::pump_until(
        [&] {
          (void)on_host(
              fmt::format("xdotool mousemove {} {} click 1 key ctrl+a", c.x + c.width / 2, c.y + c.height / 2));
          selection = tl_test::beside_main_loop([&] { return host_selection(host_screen); });
          if (selection.find(viewer_line) != std::string::npos) return true;
          tl_test::pump_until([] { return false; }, 1s);
          return false;
        },
        30s);
    // The line shows on the host's screen, in its window: the bubble's colour fills a part of it.
    // On a loaded machine the window's first paint comes seconds after its page holds the line.
    const fs::path chat_shot = shots / "host-chat-line.png";
    tl_test::pump_until(
        [&] {
          return tl_test::beside_main_loop([&] {
            return host_screen.screenshot(chat_shot) &&
                   (line_share = colour_share(chat_shot, c, bubble_colour)) > 0.01;
          });
        },
        60s);
    // The reply goes into the field at the window's foot, as a person types it.
    (void)on_host(fmt::format("xdotool mousemove {} {} click 1", c.x + 120, c.y + c.height - 28));
    (void)on_host(fmt::format("xdotool type --delay 60 '{}'", host_reply));
    (void)on_host("xdotool key Return");
    replied = viewer.js(fmt::format("await wait(() => ({0})(false).length, 30000); return ({0})(false);", lines));
    tl_test::pump_until([] { return false; }, 1s);
    tl_test::beside_main_loop([&] { return host_screen.screenshot(shots / "host-chat.png"); });
    tl_test::beside_main_loop([&] { return screens->viewer->screenshot(shots / "viewer-chat.png"); });

    (void)viewer.click_disconnect();
    left = viewer.confirm_and_wait_home(60s);
    if (!left.value("home", false)) return give_up("the viewer did not get home: " + left.dump());

    // The host, remembered with its password, among the unattended devices: its panel looks at
    // its screen at once.
    const json device = viewer.js(
        "const d = await settled(() => document.querySelector('[data-group=unattended] [data-device]'));"
        "if (!d) return null; const r = d.getBoundingClientRect(); return [r.left + 24, r.top + r.height / 2];");
    if (!viewer.click(device)) return give_up("the host is not among the unattended devices");
    // The card stays for a few seconds after the errand: the host's screen is read at once, and
    // until it shows the card.
    const fs::path errand_shot = shots / "host-errand.png";
    tl_test::pump_until(
        [&] {
          return tl_test::beside_main_loop([&] {
            return host_screen.screenshot(errand_shot) && card_shows(card = card_on(errand_shot));
          });
        },
        60s);
    looked = viewer.js(
        "const img = await wait(() => document.querySelector('[data-device-panel] [data-screen] img'), 60000);"
        "return {screen: !!img};");
  });
  ASSERT_EQ(status, 0);
  host.stop();

  EXPECT_TRUE(remembered) << "the remember switch did not turn on";
  EXPECT_EQ(session.value("picture", false), true) << session;
  EXPECT_EQ(sent, json::array({viewer_line})) << "the viewer's own line in its panel";
  ASSERT_EQ(chat.size(), 1u);
  // In the bottom-right corner of the host's screen.
  EXPECT_EQ((std::array{chat.front().x, chat.front().y}),
            (std::array{host_width - 16 - chat_width, host_height - 16 - chat_height}));
  // Shown as text: the markup's characters themselves, not a bold x.
  EXPECT_NE(selection.find(viewer_line), std::string::npos)
      << "the host's chat window's text, selected at " << selected_at << ": \"" << selection << "\"";
  EXPECT_GT(line_share, 0.01) << "the line's bubble on the host's screen (host-chat-line.png)";
  EXPECT_EQ(replied, json::array({host_reply})) << "the host's reply in the viewer's panel";
  EXPECT_EQ(left.value("home", false), true) << left;
  EXPECT_EQ(looked, json({{"screen", true}})) << "the device panel's screenshot";
  EXPECT_TRUE(card_shows(card)) << card << " (host-errand.png)";
  EXPECT_NE(host.log().find(": screenshot\n"), std::string::npos) << "the host's log tells of no screenshot errand\n"
                                                                   << host.log();
}

// session-probe as a viewer of the host `id` for at most a minute and a half; ended with this
// (SIGTERM ends its session).
tl_test::Child probe_session(const std::string& id, const std::string& server, const fs::path& config) {
  fs::create_directories(config);
  return tl_test::Child({TL_SESSION_PROBE, "view", id, "--server", server, "--config", config.string(), "--password",
                         road_password, "--seconds", "90"});
}

using road::holds_within;

TEST(HostWindowsRoad, WithoutACompositorTheGlowBandShowsTheFramesColourAcrossItsWidth) {
  ASSERT_TRUE(screens->host);
  tl_test::Desktop& host_screen = *screens->host;
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ASSERT_EQ(host_screen.run(fmt::format("xsetroot -solid '#{:02x}{:02x}{:02x}'", ground[0], ground[1], ground[2])), 0);
  const fs::path home = std::getenv("HOME");
  road::HostProgram host(home / "plain-host", TL_TESSALINE, host_screen.display(), server, road_password);
  ASSERT_TRUE(host.start());
  std::string id;
  ASSERT_TRUE(holds_within([&] { return !(id = host.id()).empty(); }, 120s)) << host.log();

  const int w = host_width, h = host_height;
  // The band: at each edge its outer pixel, one in its middle and its inner pixel (the 40th).
  const std::vector<std::array<int, 2>> band = {{0, h / 2},  {20, h / 2}, {39, h / 2},  {w - 1, h / 2},
                                                {w - 20, h / 2}, {w - 40, h / 2}, {w / 2, 0}, {w / 2, 20},
                                                {w / 2, 39}, {w / 2, h - 1}, {w / 2, h - 20}, {w / 2, h - 40}};
  // Past it, at each edge: the desktop's ground.
  const std::vector<std::array<int, 2>> past = {{44, h / 2}, {w - 45, h / 2}, {w / 2, 44}, {w / 2, h - 45}};
  std::vector<std::array<int, 2>> points = band;
  points.insert(points.end(), past.begin(), past.end());
  const fs::path shot = shots_dir() / "host-plain-glow.png";
  json seen;
  {
    const tl_test::Child probe = probe_session(id, server, home / "probe");
    ASSERT_TRUE(probe.started());
    // The glow opens once the first picture went out; until its page has painted and the cut
    // has reached the screen, the band can show the window's first ground.
    (void)holds_within(
        [&] {
          if (!host_screen.screenshot(shot)) return false;
          seen = road::pixels(shot, points);
          if (!seen.is_array()) return false;
          for (std::size_t i = 0; i < band.size(); ++i)
            if (!teal(seen[i])) return false;
          for (std::size_t i = band.size(); i < points.size(); ++i)
            if (!road::near_colour(seen[i], ground, 8)) return false;
          return true;
        },
        90s, 500ms);
  }
  host.stop();

  ASSERT_TRUE(seen.is_array()) << "the host's screen could not be read";
  for (std::size_t i = 0; i < band.size(); ++i)
    EXPECT_TRUE(teal(seen[i])) << "the band at " << band[i][0] << "," << band[i][1] << ": " << seen[i];
  for (std::size_t i = 0; i < past.size(); ++i)
    EXPECT_TRUE(road::near_colour(seen[band.size() + i], ground, 8))
        << "past the band at " << past[i][0] << "," << past[i][1] << ": " << seen[band.size() + i];
  EXPECT_NE(host.log().find("[capture] pipeline "), std::string::npos) << "no session\n" << host.log();
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_HOST_WINDOWS_ROAD_SESSION", .folder_prefix = "tl-host-windows-road", .plain_language = true});
  return true;
}();

}  // namespace
