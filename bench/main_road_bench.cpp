// The main road timed: the test build of the program as a host with an unattended password on a
// private desktop, the program in-process as the viewer on another, rendezvous-lab on 127.0.0.1.
// A round types the host's ID and password into the connect box with xdotool, clicks Connect and
// waits for the session view's first painted picture, then disconnects as a user would; in the
// same rounds, `session-probe view` connects to the same host and reports its connect → first
// picture. The two take turns going first; the first round (the program goes first: both
// programs' first session) is reported apart from the later ones.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/testing/main_road.hpp"
#include "bench/rounds.hpp"
#include "testing/desktop.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int road_rounds = 9;
constexpr const char* road_bench_password = "road-bench-5Jx";

void road_fail(const std::string& what) { std::fprintf(stderr, "main_road_bench: %s\n", what.c_str()); }

// session-probe's connect → first picture to `id`, in ms; negative when none came.
double probe_picture_ms(const std::string& id, const std::string& server, const fs::path& dir) {
  const fs::path out = dir / "probe.txt";
  const std::string cmd = fmt::format("'{}' view {} --server {} --config '{}' --password '{}' --seconds 5 > '{}' 2>&1",
                                      TL_SESSION_PROBE, id, server, dir.string(), road_bench_password, out.string());
  road::run_pumping([&] { return std::system(cmd.c_str()); });
  std::smatch m;
  const std::string text = tl_test::read_file(out);
  if (!std::regex_search(text, m, std::regex("first picture ms=([0-9.]+)"))) {
    road_fail("session-probe: " + text);
    return -1;
  }
  return std::stod(m[1].str());
}

}  // namespace

int main() {
  tl_test::rerun_in_private_session(
      {.marker = "TL_MAIN_ROAD_BENCH", .folder_prefix = "tl-main-road-bench", .plain_language = true});
  tl_test::Desktop host_screen("1920x1080x24");
  tl_test::Desktop viewer_screen("1280x800x24");
  ::setenv("DISPLAY", viewer_screen.display().c_str(), 1);
  tools::Lab lab;
  if (!lab.start()) {
    road_fail("the lab did not start");
    return 1;
  }
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  host_screen.run("xsetroot -solid '#3060c0'");
  const fs::path home = std::getenv("HOME");
  road::HostProgram host(home / "host-side", TL_TESSALINE, host_screen.display(), server, road_bench_password);
  if (!host.start()) {
    road_fail("the host program did not start");
    return 1;
  }
  const fs::path probe_dir = home / "probe";
  fs::create_directories(probe_dir);

  std::vector<double> page(road_rounds, -1), probe(road_rounds, -1);
  int failed = 0;
  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    app::shell::Window* main = app.window("main");
    if (!main) {
      road_fail("no main window");
      failed = 1;
      app.exit(1);
      return;
    }
    road::Viewer viewer(main->web_view(), GTK_WIDGET(main->widget()), viewer_screen);
    std::string id;
    if (!viewer.wait_home(180s) || !tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s)) {
      road_fail("no home screen or no host ID\n" + host.log());
      failed = 1;
      app.exit(1);
      return;
    }
    (void)host_screen.run("xdotool search --onlyvisible --name '^Tessaline$' windowmove 0 0");
    for (int i = 0; i < road_rounds; ++i) {
      const auto by_probe = [&] {
        probe[i] = probe_picture_ms(id, server, probe_dir);
        tl_test::pump_until([] { return false; }, 1s);  // the host is free again
      };
      if (i % 2 == 1) by_probe();

      (void)viewer.type_in(id, road_bench_password);
      const auto t0 = Clock::now();
      viewer.press_connect();
      const auto seen = viewer.js(
          "const s = window.__tlSession; await wait(() => s.active && s.media.picture, 120000);"
          "return {active: s.active, picture: s.media.picture};",
          180s);
      const auto t1 = Clock::now();
      if (!seen.value("picture", false)) {
        road_fail(fmt::format("round {}: no picture: {}", i, seen.dump()));
        ++failed;
      } else {
        page[i] = std::chrono::duration<double, std::milli>(t1 - t0).count();
      }
      (void)viewer.click_disconnect();
      (void)viewer.confirm_and_wait_home(60s);
      tl_test::pump_until([] { return false; }, 1s);
      if (i % 2 == 0) by_probe();
    }
    app.exit(0);
  };
  options.on_setup_failed = [&](app::shell::Application& app, const std::string& text) {
    road_fail(text);
    failed = 1;
    app.exit(1);
  };
  const int code = app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false);
  host.stop();
  if (code != 0) return 1;
  std::vector<double> later_page, later_probe;
  for (int i = 1; i < road_rounds; ++i) {
    if (page[i] >= 0) later_page.push_back(page[i]);
    if (probe[i] >= 0) later_probe.push_back(probe[i]);
  }
  if (page[0] < 0 || later_page.empty() || later_probe.empty()) return 1;
  std::printf("Connect click to the first painted picture, program to program, beside session-probe view's "
              "connect to its first picture (the same host, in turns)\n");
  std::printf("  first round (both programs' first session): %.0f ms (session-probe after it: %.0f ms)\n", page[0],
              probe[0]);
  const double mp = bench::median(later_page), mq = bench::median(later_probe);
  std::printf("  later rounds (%zu, %zu): median %.0f ms vs %.0f ms, ratio %.2f\n", later_page.size(),
              later_probe.size(), mp, mq, mq > 0 ? mp / mq : 0.0);
  return failed == 0 ? 0 : 1;
}
