// The main road: a viewer and a host, each the program with its own session bus, HOME, XDG
// folders and X display, meet on rendezvous-lab. The host is the test build of the program,
// started as a user would with an unattended password in its settings; the viewer is the
// program in this process on its own desktop, driven with xdotool as a user would: the host's ID
// and password typed into the connect box, Connect clicked, the host's desktop seen in the
// session view, two clicks on the picture (its centre, then a point a quarter in) seen on the
// host's screen, Disconnect clicked and confirmed; neither program's log tells of a panic.
// Screenshots of both displays go to <build>/test-output/main-road/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

constexpr const char* road_password = "road-7Kq2";

// The host's display first, then the viewer's, which this process's windows use.
struct RoadScreens : ::testing::Environment {
  void SetUp() override {
    ASSERT_NO_THROW(host = std::make_unique<tl_test::Desktop>("1920x1080x24"));
    ASSERT_NO_THROW(viewer = std::make_unique<tl_test::Desktop>("1280x800x24"));
    ::setenv("DISPLAY", viewer->display().c_str(), 1);
  }
  void TearDown() override {
    viewer.reset();
    host.reset();
  }
  std::unique_ptr<tl_test::Desktop> host, viewer;
};
RoadScreens* const road_screens = tl_test::add_screen(new RoadScreens);

// The entry of the host's history for a session with `name`: open while the session lasts.
std::optional<json> host_entry(const fs::path& history, const std::string& name) {
  auto list = json::parse(tl_test::read_file(history), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it).is_object() && (*it).value("peerName", "") == name) return *it;
  return std::nullopt;
}

// The host's screen: one colour, which the viewer's picture shows at its centre.
constexpr std::array<int, 3> road_ground{0x30, 0x60, 0xc0};

// Whether `got` ([x, y]) lies within 3 pixels of `want` on each axis: one pixel of the scaled
// picture is a pixel and a half of the host's screen.
bool near_point(const json& got, const json& want) {
  if (!got.is_array() || got.size() != 2 || !want.is_array() || want.size() != 2) return false;
  for (std::size_t i = 0; i < 2; ++i)
    if (!got[i].is_number() || std::abs(got[i].get<int>() - want[i].get<int>()) > 3) return false;
  return true;
}

// The lines of a program's log that tell of a panic, one after another.
std::string panic_lines(const std::string& log) {
  std::string out;
  for (std::size_t from = 0; from < log.size();) {
    const auto end = std::min(log.find('\n', from), log.size());
    const auto line = log.substr(from, end - from);
    if (line.find("[panic]") != std::string::npos) out += line + "\n";
    from = end + 1;
  }
  return out;
}

bool entry_open(const std::optional<json>& e) {
  return e && (!e->contains("ended") || (*e)["ended"].is_null());
}

TEST(MainRoad, AViewerSeesTheHostsDesktopAndLeaves) {
  ASSERT_TRUE(road_screens->host && road_screens->viewer);
  // The viewer logs as the program does, into its log file, panics included.
  app::applog::init();
  tl_test::Desktop& host_screen = *road_screens->host;
  tl_test::Desktop& viewer_screen = *road_screens->viewer;
  const fs::path shots = tl_test::binary_dir() / "test-output" / "main-road";
  fs::create_directories(shots);

  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  ASSERT_EQ(host_screen.run(fmt::format("xsetroot -solid '#{:02x}{:02x}{:02x}'", road_ground[0], road_ground[1],
                                        road_ground[2])),
            0);

  road::HostProgram host(fs::path(std::getenv("HOME")) / "host-side", TL_TESSALINE, host_screen.display(), server,
                         road_password);
  ASSERT_TRUE(host.start()) << host.log();
  const std::string viewer_name = core::device_name::clean(core::device_name::host_name());

  std::string id;
  json home_box, session, centre, clicks, asked, left;
  std::optional<json> in_session, after;
  // The viewer's server is the lab through TESSALINE_TEST_SERVER, as the host's is.
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    // A step that cannot go on ends the program, which the run's exit code reports.
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer viewer(program.view(), GTK_WIDGET(program.main.widget()), viewer_screen);
    if (!viewer.wait_home(180s)) return give_up("the viewer's home screen did not show");
    if (!tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s))
      return give_up("the host did not come online\n" + host.log());
    // Out of the middle of the host's screen, which the viewer's canvas centre shows.
    (void)host_screen.run("xdotool search --onlyvisible --name '^Tessaline$' windowmove 0 0");

    home_box = viewer.type_in(id, road_password);
    tl_test::beside_main_loop([&] { return host_screen.screenshot(shots / "host-online.png"); });
    if (!viewer.press_connect()) return give_up("no Connect button");
    session = viewer.wait_picture(120s);
    // The screen follows the page's paints a moment later; on a busy machine the first pictures
    // come small and blurred while the host lowers its size, so the centre is read until it
    // shows the host's ground (or the time is up, and the last reading is reported).
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      tl_test::pump_until([] { return false; }, 1s);
      centre = viewer.canvas_centre_colour(shots / "viewer-session.png");
    } while (!road::near_colour(centre, road_ground) && std::chrono::steady_clock::now() < until);
    tl_test::pump_until(
        [&] { return entry_open(in_session = host_entry(host.history(), viewer_name)); }, 30s);
    clicks = viewer.click_twice(host_screen, 1920, 1080,
                                 std::uint32_t(road_ground[0] << 16 | road_ground[1] << 8 | road_ground[2]));
    // The host steps its main window aside for the session; shown again, it tells who is connected.
    (void)host_screen.run(
        "sh -c 'for w in $(xdotool search --name \"^Tessaline$\"); do xdotool windowactivate $w; done' 2>/dev/null");
    tl_test::pump_until([] { return false; }, 5s);
    tl_test::beside_main_loop([&] { return host_screen.screenshot(shots / "host-session.png"); });

    asked = viewer.click_disconnect();
    left = viewer.confirm_and_wait_home(60s);
    tl_test::pump_until(
        [&] {
          after = host_entry(host.history(), viewer_name);
          return after && !entry_open(after);
        },
        30s);
    tl_test::pump_until([] { return false; }, 2s);
    tl_test::beside_main_loop([&] { return viewer_screen.screenshot(shots / "viewer-home.png"); });
    tl_test::beside_main_loop([&] { return host_screen.screenshot(shots / "host-home.png"); });
  });
  ASSERT_EQ(status, 0);
  host.stop();

  EXPECT_EQ(home_box.value("typed", json()), (json{id, road_password})) << home_box;
  EXPECT_EQ(session.value("active", false), true) << session;
  EXPECT_EQ(session.value("picture", false), true) << session;
  EXPECT_TRUE(road::near_colour(centre, road_ground)) << centre << " " << session;
  ASSERT_TRUE(in_session) << "no session with " << viewer_name << " in the host's history\n" << host.log();
  EXPECT_TRUE(entry_open(in_session)) << *in_session;
  EXPECT_EQ((*in_session).value("direction", ""), "incoming") << *in_session;
  EXPECT_EQ(asked.value("title", ""), "Disconnect?") << asked;
  EXPECT_EQ(left.value("active", true), false) << left;
  EXPECT_EQ(left.value("home", false), true) << left;
  ASSERT_TRUE(after);
  EXPECT_FALSE(entry_open(after)) << *after;

  // Both clicks reached the host's screen where they were made on the picture.
  ASSERT_FALSE(clicks.contains("error")) << clicks;
  EXPECT_TRUE(near_point(clicks["centre"], clicks["want"]["centre"])) << clicks;
  EXPECT_TRUE(near_point(clicks["quarter"], clicks["want"]["quarter"])) << clicks;
  EXPECT_TRUE(near_point(clicks["press"], clicks["want"]["quarter"])) << clicks;

  // Neither program panicked on the way.
  EXPECT_EQ(panic_lines(host.log()), "") << "in the host's log";
  EXPECT_EQ(panic_lines(tl_test::read_file(*app::applog::log_dir() / "app.log")), "") << "in the viewer's log";
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_MAIN_ROAD_SESSION", .folder_prefix = "tl-main-road", .plain_language = true});
  return true;
}();

}  // namespace
