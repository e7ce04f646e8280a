// A recording on the main road: the host is the test build of the program on a desktop of its
// own, its sound from a user-space ALSA input that plays a 1 kHz tone; the viewer is the program
// in this process on another desktop, driven with xdotool as a user would. Its Record entry
// clicked, five seconds of the session, Stop clicked: ffprobe reads the one new file in the
// viewer's recordings folder as H.264 and AAC as long as the recording ran, and the host shows its
// recording badge while it runs, its clock counting, none after the stop. The host's desktop
// composites its windows, as a user's does, so the badge shows above the session's frame.
// Screenshots of the host's display (and the badge alone) go to <build>/test-output/record-road/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/config.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "core/services/files/files.hpp"
#include "testing/command.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* road_password = "road-Rc4t";
constexpr std::array<int, 3> ground{0x60, 0x30, 0x90};

road::Screens* const screens = tl_test::add_screen(new road::Screens("1280x720x24", "1280x800x24"));

// The recording badge's size on a screen of scale 1 without an analysis.
constexpr int badge_width = 300, badge_height = 44;

// The share of red pixels (the badge's ground) in the rectangle of `shot` at (x, y), w x h, as
// a number from 0 to 1; -1 when it cannot be read.
double red_share(const fs::path& shot, int x, int y, int w, int h) {
  const std::string out = tl_test::output_of(
      fmt::format("convert '{}' -crop {}x{}+{}+{} +repage -fx '(r>0.6 && g<0.45 && b<0.45)' -format '%[fx:mean]' info: "
                  "2>/dev/null",
                  shot.string(), w, h, x, y));
  return out.empty() ? -1 : std::strtod(out.c_str(), nullptr);
}

// The rectangle of `shot` at (x, y), w x h, saved as `out`; false when that fails.
bool crop(const fs::path& shot, int x, int y, int w, int h, const fs::path& out) {
  return std::system(fmt::format("convert '{}' -crop {}x{}+{}+{} +repage '{}'", shot.string(), w, h, x, y, out.string())
                         .c_str()) == 0;
}

// How many pixels of two pictures of one size differ by more than a trace; -1 when they cannot be
// compared.
long changed_pixels(const fs::path& a, const fs::path& b) {
  const std::string out = tl_test::output_of(
      fmt::format("compare -fuzz 5% -metric AE '{}' '{}' null: 2>&1", a.string(), b.string()));
  return out.empty() || !std::isdigit(static_cast<unsigned char>(out.front())) ? -1 : std::atol(out.c_str());
}

// The .mp4 files in `folder`.
std::vector<fs::path> recordings_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".mp4") out.push_back(e.path());
  return out;
}

double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(RecordRoad, TheViewerRecordsFiveSecondsAndTheHostShowsItsBadgeMeanwhile) {
  ASSERT_TRUE(screens->host && screens->viewer);
  tl_test::Desktop& host_screen = *screens->host;
  const fs::path shots = tl_test::binary_dir() / "test-output" / "record-road";
  fs::create_directories(shots);
  const fs::path home = std::getenv("HOME");

  // The host's sound: its monitor input plays 1 kHz; every default output goes nowhere.
  const fs::path sound = home / "sound";
  fs::create_directories(sound);
  const std::string synth = fmt::format(
      "sox -n -r 48000 -c 2 -b 16 -e signed -t raw '{}' synth 120 sine 1000 gain -6", (sound / "system.raw").string());
  ASSERT_EQ(std::system(synth.c_str()), 0) << synth;
  std::ofstream(sound / "asound.conf")
      << "pcm.null { type null }\n"
      << "pcm.sysmon { type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \""
      << (sound / "system.raw").string()
      << "\" format \"raw\" } hint { show on description \"Built-in Audio\nMonitor of Built-in Audio\" } }\n"
      << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"null\" }\n";
  ::setenv("ALSA_CONFIG_PATH", (sound / "asound.conf").c_str(), 1);

  // The viewer asks for the lowest quality (480 lines), which a busy host does not lower: the
  // stream keeps its format and the recording is not split.
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier;
  fs::create_directories(config);
  std::ofstream(config / "settings.json") << json{{"viewer", {{"quality", "lowest"}}}}.dump();

  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  ASSERT_EQ(host_screen.run(fmt::format("xsetroot -solid '#{:02x}{:02x}{:02x}'", ground[0], ground[1], ground[2])), 0);

  const road::Compositor compositor(host_screen.display());
  ASSERT_TRUE(compositor.started());
  road::HostProgram host(home / "host-side", TL_TESSALINE, host_screen.display(), server, road_password);
  ASSERT_TRUE(host.start()) << host.log();

  const fs::path folder = core::files::downloads_dir();
  const auto before = recordings_in(folder);

  std::string id;
  json session, entry, started, stopped;
  std::vector<road::Placed> badge_during, badge_after;
  double badge_red = -1, badge_red_later = -1;
  long badge_clock = -1;  // the pixels of the badge's clock that changed between two pictures
  std::vector<fs::path> made;
  std::chrono::steady_clock::time_point clicked, began, stopping, saved;
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer viewer(program.view(), GTK_WIDGET(program.main.widget()), *screens->viewer);
    if (!viewer.wait_home(180s)) return give_up("the viewer's home screen did not show");
    if (!tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s))
      return give_up("the host did not come online\n" + host.log());
    (void)host_screen.run("xdotool search --onlyvisible --name '^Tessaline$' windowmove 0 0");
    (void)viewer.type_and_connect(id, road_password);
    session = viewer.wait_picture(120s);
    if (!session.value("picture", false)) return give_up("no picture: " + session.dump());

    // Record, from the toolbar or, when it does not fit there, from the More menu; it is offered
    // once the page knows the recording policy.
    entry = viewer.tool("record");
    if (!entry.contains("at")) return give_up("no record entry: " + entry.dump());
    clicked = std::chrono::steady_clock::now();
    if (!viewer.click(entry["at"])) return give_up("the record entry could not be clicked");
    started = viewer.js("const on = await wait(() => document.querySelector('[data-record=on]'), 30000); return {on: !!on};");

    // The recording begins at the keyframe its stream asked for: its first bytes in the file.
    if (!tl_test::pump_until(
            [&] {
              for (const auto& p : recordings_in(folder)) {
                std::error_code ec;
                if (std::ranges::find(before, p) == before.end() && fs::file_size(p, ec) > 0 && !ec) return true;
              }
              return false;
            },
            60s))
      return give_up(fmt::format("no recording's bytes in {}; entry {}, started {}, page {}", folder.string(),
                                 entry.dump(), started.dump(),
                                 viewer.js("return [...document.querySelectorAll('[data-record]')].map((b) => "
                                    "[b.dataset.record, b.disabled, b.getAttribute('aria-label'), shown(b)]);")
                                     .dump()));
    began = std::chrono::steady_clock::now();

    // The host's badge, while the recording runs.
    tl_test::pump_until(
        [&] {
          badge_during = tl_test::beside_main_loop(
              [&] { return road::windows_sized(host_screen.display(), badge_width, badge_height); });
          return !badge_during.empty();
        },
        30s);
    // Its page paints a moment after its window shows: the screen is read until the badge shows
    // its red pill (or the time is up).
    const fs::path during = shots / "host-recording.png";
    tl_test::pump_until(
        [&] {
          if (badge_during.empty()) return true;
          const auto& b = badge_during.front();
          return tl_test::beside_main_loop([&] {
            return host_screen.screenshot(during) && (badge_red = red_share(during, b.x, b.y, b.width, b.height)) > 0.3;
          });
        },
        30s);
    const auto first_badge = std::chrono::steady_clock::now();
    if (!badge_during.empty()) {
      const auto& b = badge_during.front();
      (void)tl_test::beside_main_loop([&] { return crop(during, b.x, b.y, b.width, b.height, shots / "badge.png"); });
    }

    // Five seconds of the session from its first bytes, then Stop where Record was; before it,
    // at least two seconds after the first picture of the badge, another: its clock has moved on.
    tl_test::pump_until(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          return seconds(began, now) >= 5.0 && seconds(first_badge, now) >= 2.0;
        },
        30s);
    if (!badge_during.empty()) {
      const auto& b = badge_during.front();
      const fs::path later = shots / "host-recording-later.png";
      badge_clock = tl_test::beside_main_loop([&] {
        // The clock stands last in the pill, in the badge's right third (its pulsing dot is in the left one).
        const int x = b.x + b.width * 2 / 3, w = b.width - b.width * 2 / 3;
        if (!host_screen.screenshot(later) || !crop(later, b.x, b.y, b.width, b.height, shots / "badge-later.png") ||
            !crop(during, x, b.y, w, b.height, shots / "badge-clock.png") ||
            !crop(later, x, b.y, w, b.height, shots / "badge-clock-later.png"))
          return -1L;
        badge_red_later = red_share(later, b.x, b.y, b.width, b.height);
        return changed_pixels(shots / "badge-clock.png", shots / "badge-clock-later.png");
      });
    }
    const json stop = viewer.tool("record");
    stopping = std::chrono::steady_clock::now();
    if (!viewer.click(stop["at"])) return give_up("Stop could not be clicked: " + stop.dump());
    stopped = viewer.js(
        "const off = await wait(() => !document.querySelector('[data-record=on]'), 30000);"
        "const note = await wait(() => document.body.innerText.includes('Recording saved'), 30000);"
        "return {off: !!off, saved: !!note};");
    saved = std::chrono::steady_clock::now();

    // No badge once the recording has stopped.
    tl_test::pump_until(
        [&] {
          badge_after = tl_test::beside_main_loop(
              [&] { return road::windows_sized(host_screen.display(), badge_width, badge_height); });
          return badge_after.empty();
        },
        30s);
    tl_test::beside_main_loop([&] { return host_screen.screenshot(shots / "host-stopped.png"); });
    for (const auto& p : recordings_in(folder))
      if (std::ranges::find(before, p) == before.end()) made.push_back(p);
  });
  ASSERT_EQ(status, 0);
  host.stop();

  EXPECT_EQ(started, json({{"on", true}})) << entry;
  EXPECT_EQ(stopped, json({{"off", true}, {"saved", true}}));
  EXPECT_EQ(badge_during.size(), 1u) << "no recording badge on the host's screen\n" << host.log();
  EXPECT_GT(badge_red, 0.3) << "the badge's share of red pixels";
  // The badge counts: two seconds later its clock shows another time, on the same red pill.
  EXPECT_GT(badge_clock, 0) << "the badge's clock did not move (badge-clock*.png)";
  EXPECT_GT(badge_red_later, 0.3) << "the badge's share of red pixels, later";
  EXPECT_TRUE(badge_after.empty()) << "the badge stayed after the stop";

  // One file: the recording was not split.
  ASSERT_EQ(made.size(), 1u) << fmt::format("{}", made.size());
  const std::string path = made.front().string();
  const auto codecs =
      tl_test::output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "' 2>&1");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  // As long as the recording ran: at least from its first bytes to the click on Stop (less the
  // second its first picture can travel on a loaded machine), at most from the click on Record
  // to the saved notice.
  const auto duration_text =
      tl_test::output_of("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>&1");
  const double duration = std::strtod(duration_text.c_str(), nullptr);
  std::printf("recording: %.2f s in the file; %.2f s from its first bytes to Stop, %.2f s from Record to saved\n",
              duration, seconds(began, stopping), seconds(clicked, saved));
  EXPECT_GT(duration, seconds(began, stopping) - 1.0) << duration_text;
  EXPECT_LT(duration, seconds(clicked, saved) + 1.0) << duration_text;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_RECORD_ROAD_SESSION", .folder_prefix = "tl-record-road", .plain_language = true});
  return true;
}();

}  // namespace
