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
#include <cstdio>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

road::Screens* const road_screens = tl_test::add_screen(new road::Screens("1920x1080x24", "1280x800x24"));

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

// Seconds into the day of a log line's stamp ("2026-01-02T03:04:05.123456Z ..."); -1 without one.
double stamp_seconds(const std::string& line) {
  int h = 0, m = 0;
  double sec = 0;
  if (line.size() < 27 || std::sscanf(line.c_str() + 11, "%2d:%2d:%lfZ", &h, &m, &sec) != 3) return -1;
  return h * 3600.0 + m * 60.0 + sec;
}

// The capture pipelines a program's log tells of that were made within 5 s after the first one
// (the stream's start): one line each.
std::string early_restarts(const std::string& log) {
  std::string out;
  double first = -1;
  for (std::size_t from = 0; from < log.size();) {
    const auto end = std::min(log.find('\n', from), log.size());
    const auto line = log.substr(from, end - from);
    from = end + 1;
    if (line.find("[capture] pipeline ") == std::string::npos) continue;
    const double at = stamp_seconds(line);
    if (first < 0) first = at;
    else if (at >= first && at - first < 5.0) out += line + "\n";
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

  // The stream the viewer asked first is the one it kept: its window kept its size.
  EXPECT_NE(host.log().find("[capture] pipeline "), std::string::npos) << host.log();
  EXPECT_EQ(early_restarts(host.log()), "") << "the host's pipeline was made again within 5 s";

  // Neither program panicked on the way.
  EXPECT_EQ(panic_lines(host.log()), "") << "in the host's log";
  EXPECT_EQ(panic_lines(tl_test::read_file(*app::applog::log_dir() / "app.log")), "") << "in the viewer's log";
}

using road::holds_within;

// The resident memory of process `pid` in bytes; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid) {
  const std::string status = tl_test::read_file(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// The program as a host gives back what its sessions take: after twenty more sessions of
// session-probe (each a second long, with its capture and encoder), its resident memory is
// within 20 MB of what it was after the first.
TEST(MainRoad, TwentySessionsLeaveTheHostProgramsMemoryAsAfterTheFirst) {
  ASSERT_TRUE(road_screens->host);
  tl_test::Desktop& host_screen = *road_screens->host;
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ASSERT_EQ(host_screen.run("xsetroot -solid '#306090'"), 0);
  const fs::path home = std::getenv("HOME");
  road::HostProgram host(home / "memory-host", TL_TESSALINE, host_screen.display(), server, road_password);
  ASSERT_TRUE(host.start());
  std::string id;
  ASSERT_TRUE(holds_within([&] { return !(id = host.id()).empty(); }, 120s)) << host.log();
  const pid_t pid = host.program_pid();
  ASSERT_GT(pid, 0);
  const fs::path probe_dir = home / "memory-probe";
  fs::create_directories(probe_dir);
  const auto session = [&](int n, int seconds) {
    const fs::path out = probe_dir / "out.txt";
    const std::string cmd = fmt::format("'{}' view {} --server {} --config '{}' --password '{}' --seconds {} > '{}' 2>&1",
                                        TL_SESSION_PROBE, id, server, probe_dir.string(), road_password, seconds,
                                        out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "session " << n << ": " << tl_test::read_file(out);
  };
  // The pipelines the host has made so far (one per session that got as far).
  const auto pipelines = [&] {
    const std::string log = host.log();
    std::size_t n = 0;
    for (auto at = log.find("[capture] pipeline "); at != std::string::npos; at = log.find("[capture] pipeline ", at + 1)) ++n;
    return n;
  };
  // The host's history shows a session's end once the program has handled it.
  const auto ended = [&](std::size_t n) {
    return holds_within(
        [&] {
          auto list = json::parse(tl_test::read_file(host.history()), nullptr, false);
          std::size_t closed = 0;
          if (list.is_array())
            for (const auto& e : list) closed += e.is_object() && e.contains("ended") && !e["ended"].is_null();
          return closed >= n;
        },
        60s);
  };
  // The first session after the start also waits for the plugins the background warm-up is still
  // loading; it runs long enough to make its pipeline on a busy machine too.
  session(1, 10);
  ASSERT_TRUE(ended(1)) << host.log();
  // The first session's lasting work (its windows, the allocator's first high-water mark) settles.
  std::size_t first = 0;
  (void)holds_within(
      [&] {
        const std::size_t now = resident_bytes(pid);
        const bool steady = first != 0 && (now > first ? now - first : first - now) < 1'000'000;
        first = now;
        return steady;
      },
      30s);
  // Twenty more sessions that made their pipelines: on a busy machine a second can pass before
  // the host has made one, and such a session does not count. Each starts after the host has
  // closed the one before (it answers "busy" until then).
  constexpr int more = 20;
  std::size_t sessions = 1;
  while (pipelines() < static_cast<std::size_t>(1 + more) && sessions < static_cast<std::size_t>(1 + 2 * more)) {
    ASSERT_TRUE(ended(sessions)) << host.log();
    session(static_cast<int>(++sessions), 1);
  }
  ASSERT_TRUE(ended(sessions)) << host.log();
  EXPECT_GE(pipelines(), static_cast<std::size_t>(1 + more)) << sessions << " sessions\n" << host.log();
  std::size_t after = 0;
  const bool within = holds_within(
      [&] {
        after = resident_bytes(pid);
        return after < first + 20'000'000;
      },
      30s);
  std::printf("host program resident memory: %.1f MB after the first session, %.1f MB after %d more\n",
              static_cast<double>(first) / 1e6, static_cast<double>(after) / 1e6, more);
  EXPECT_TRUE(within) << first << " bytes after the first session, " << after << " after " << more << " more";
  host.stop();
  EXPECT_EQ(panic_lines(host.log()), "") << "in the host's log";
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_MAIN_ROAD_SESSION", .folder_prefix = "tl-main-road", .plain_language = true});
  return true;
}();

}  // namespace
