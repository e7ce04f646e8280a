// Start → home screen painted. Each round starts two fresh processes on one private desktop, in
// turns: the program (set up as the program's main does, in a process of this bench) until its
// main window paints the home screen with the connect box, and the bare shell (its window and web
// view as the program makes them, without the program) loading a blank page until it paints it. The time counts from the process's spawn to the animation frame
// after the one that first shows the text (the wall clock on both sides). The program's first
// round is a new user's first start (its folders empty); later rounds start again on the same
// folders, as a returning user does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/window.hpp"
#include "bench/blank_page.hpp"
#include "bench/rounds.hpp"
#include "testing/desktop.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 7;
constexpr const char* kRoleVariable = "TL_START_HOME_ROLE";

// After the page shows `shown`: the wall clock (ms since the epoch) at the animation frame after
// the one that painted it.
std::string painted_script(const std::string& shown) {
  return fmt::format(
      "const until = Date.now() + 2000;"
      "while (!({}) && Date.now() < until) await new Promise((r) => requestAnimationFrame(r));"
      "if (!({})) return null;"
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "return Date.now();",
      shown, shown);
}

// Turns the main loop until the view's page has painted `shown`; that wall-clock time in ms, or
// a negative value after 180 s.
double wait_painted(WebKitWebView* view, const std::string& shown) {
  double at = -1;
  tl_test::pump_until(
      [&] {
        const auto got = tl_test::run_js(view, painted_script(shown), 30s);
        if (got.is_number()) at = got.get<double>();
        return at > 0;
      },
      180s);
  return at;
}

void report(double at) {
  tl_test::publish(std::getenv("TL_START_HOME_OUT"), fmt::format("{:.0f}", at));
}

int program_role(std::vector<std::string>) {
  app::run::Options options;
  int code = 0;
  options.after_setup = [&](app::shell::Application& app) {
    app::shell::Window* main = app.window("main");
    const double at = main ? wait_painted(main->web_view(),
                                          "document.querySelector('[data-connect-box]') && "
                                          "document.body.innerText.includes('Remote ID')")
                           : -1;
    report(at);
    code = at > 0 ? 0 : 1;
    app.exit(code);
  };
  options.on_setup_failed = [&](app::shell::Application& app, const std::string& text) {
    std::fprintf(stderr, "start_home_bench: %s\n", text.c_str());
    code = 1;
    app.exit(1);
  };
  const int ran = app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false);
  return ran != 0 ? ran : code;
}

// The shell's own window (the program's web view settings and asset scheme) with a blank page.
int blank_role(std::vector<std::string>) {
  gtk_init(nullptr, nullptr);
  const std::vector<std::uint8_t> raw(bench::blank_page.begin(), bench::blank_page.end());
  const auto packed = bench::packed_asset(raw);
  if (!packed) return 1;
  const app::shell::Asset entries[] = {{"/index.html", *packed, raw.size()}};
  const app::shell::AssetTable table{entries};
  app::shell::Config config;
  config.assets = &table;
  app::shell::WindowSpec spec;
  spec.label = "main";
  spec.title = "start bench";
  config.windows.push_back(spec);
  app::shell::Application app(config, {"start_home_bench"});
  double at = -1;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    at = wait_painted(app.window("main")->web_view(), "document.body && document.body.innerText.includes('bench')");
    app.exit(0);
  };
  (void)app.run();
  report(at);
  return at > 0 ? 0 : 1;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts the role in a new process and waits for its end: its spawn → painted time in ms, or a
// negative value.
double timed(const std::string& role, const fs::path& out) {
  fs::remove(out);
  const double t0 = wall_ms();
  const pid_t pid = tl_test::spawn_self({}, {{kRoleVariable, role}, {"TL_START_HOME_OUT", out.string()}});
  if (pid < 0 || tl_test::wait_for_exit(pid) != 0) return -1;
  const std::string text = tl_test::read_file(out);
  return text.empty() ? -1 : std::atof(text.c_str()) - t0;
}

}  // namespace

int main() {
  tl_test::run_role_if_asked(kRoleVariable, {{"program", &program_role}, {"blank", &blank_role}});
  tl_test::rerun_in_private_session(
      {.marker = "TL_START_HOME_BENCH", .folder_prefix = "tl-start-home-bench", .plain_language = true});
  tl_test::Desktop screen("1280x800x24");
  ::setenv("DISPLAY", screen.display().c_str(), 1);
  // No server: the program's host side finds nothing listening on loopback.
  ::setenv("TESSALINE_TEST_SERVER", "127.0.0.1:9", 1);
  const fs::path out = fs::path(std::getenv("HOME")) / "painted.txt";

  std::vector<double> program(kRounds, -1), blank(kRounds, -1);
  for (int r = 0; r < kRounds; ++r) {
    // The program goes first in the first round (a new user's first start), then they take turns.
    if (r % 2 == 1) blank[r] = timed("blank", out);
    program[r] = timed("program", out);
    if (r % 2 == 0) blank[r] = timed("blank", out);
    if (program[r] < 0 || blank[r] < 0) {
      std::fprintf(stderr, "start_home_bench: round %d: no painted page (program %.0f, blank %.0f)\n", r, program[r],
                   blank[r]);
      return 1;
    }
  }
  std::vector<double> later_program(program.begin() + 1, program.end()), later_blank(blank.begin() + 1, blank.end());
  const double mp = bench::median(later_program), mb = bench::median(later_blank);
  std::printf("Start to the home screen painted, beside a bare web view painting a blank page, in turns\n");
  std::printf("  first start (a new user): %.0f ms vs %.0f ms, ratio %.2f\n", program[0], blank[0],
              program[0] / blank[0]);
  std::printf("  later starts (%d): median %.0f ms vs %.0f ms, ratio %.2f\n", kRounds - 1, mp, mb, mp / mb);
  return 0;
}
