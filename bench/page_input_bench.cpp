// Pointer input on the session view's picture in a real WebKitGTK window (a private Xvfb and
// session bus): the program's pages run a session against a stand-in of the viewer commands
// that plays a clip, and the page dispatches 240 pointer moves a second over the picture for
// 5 seconds.
//
// Printed: the moves dispatched and the `viewer_input` moves that reached the backend, per
// second and per animation frame of the same run (at most 1 when moves are coalesced), the
// latency from a move's dispatch to its command's arrival (median and 95th percentile; both
// on the wall clock; for the moves that went out), and beside it a bare command's round trip
// timed by the page during the same run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "bench/rounds.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Call;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "page_input_bench: %s\n", what.c_str());
  std::exit(1);
}

json js(WebKitWebView* view, const std::string& body) {
  json r = tl_test::run_js(view, body, std::chrono::seconds(300));
  if (r.is_object() && r.contains("error")) die("the page: " + r.dump());
  return r;
}

double wall_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1000.0;
}

// The viewer commands one session needs; pointer moves are kept with their arrival time.
struct InputStandIn : tl_test::ScriptedSession {
  struct Move {
    double x, y, at;
  };
  std::vector<Move> moves;

  InputStandIn() {
    connect_answer = false;
    own = [this](const Call& call) {
      const std::string& cmd = call.command();
      if (cmd == "viewer_input") {
        const json& e = call.args()["event"];
        if (e.contains("PointerMove"))
          moves.push_back({e["PointerMove"].value("x", -1.0), e["PointerMove"].value("y", -1.0), wall_ms()});
      } else if (cmd != "bare") {
        return false;
      }
      call.reply(nullptr);
      return true;
    };
  }
};

// 240 moves a second for 5 s over a grid of the picture, each kept with its position and its
// dispatch time; a bare command timed every 50 ms meanwhile; animation frames counted.
constexpr const char* kDrive = R"(
  const el = document.querySelector('[data-picture-box]');
  const c = el.querySelector('[data-testid="video-canvas"]');
  const b = el.getBoundingClientRect();
  const s = Math.min(b.width / c.width, b.height / c.height);
  const rect = { x: b.left + (b.width - c.width * s) / 2, y: b.top + (b.height - c.height * s) / 2, width: c.width * s, height: c.height * s };
  const wall = () => performance.timeOrigin + performance.now();
  const sent = [];
  const bare = [];
  let frames = 0, running = true;
  const frame = () => { if (!running) return; ++frames; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const timing = (async () => {
    while (running) {
      const t0 = performance.now();
      await window.__TESSALINE__.invoke('bare', {});
      bare.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  const start = performance.now();
  const total = 240 * 5;
  for (let i = 0; i < total; ++i) {
    const due = start + (i * 1000) / 240;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const x = rect.x + 2 + (i % 100) * Math.max(1, Math.floor((rect.width - 4) / 100));
    const y = rect.y + 2 + Math.floor(i / 100) * Math.max(1, Math.floor((rect.height - 4) / 13));
    sent.push([x, y, wall()]);
    el.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, bubbles: true }));
  }
  const seconds = (performance.now() - start) / 1000;
  await new Promise((r) => setTimeout(r, 300));
  running = false;
  await timing;
  return { rect, sent, bare, frames, seconds };)";

int run_bench(const fs::path& fixture) {
  tl_test::Desktop desktop("1280x800x24");
  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1100, 700)), {"page_input_bench"});
  InputStandIn viewer;
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  json run;
  std::size_t before = 0;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (!viewer.connect_page(view)) die("no connect");
    const json hello{{"kind", "hello"}, {"hostName", "Bench"}, {"os", "linux"}, {"fingerprint", ""}, {"historyStarted", nullptr}};
    if (!viewer.send(hello)) die("the events channel");
    if (!viewer.play_until_painted(view, fixture, "blue320")) die("no picture");
    before = viewer.moves.size();
    run = js(view, kDrive);
    app.exit(0);
  };
  if (app.run() != 0) die("the window");

  const json& rect = run["rect"];
  const double rx = rect["x"].get<double>(), ry = rect["y"].get<double>();
  const double rw = rect["width"].get<double>(), rh = rect["height"].get<double>();
  const json& sent = run["sent"];
  std::vector<double> latencies;
  for (std::size_t i = before; i < viewer.moves.size(); ++i) {
    const auto& m = viewer.moves[i];
    const double px = rx + m.x * rw, py = ry + m.y * rh;
    // the dispatched move at that point: the newest one there before the arrival
    double at = -1;
    for (const json& s : sent) {
      if (std::abs(s[0].get<double>() - px) < 0.5 && std::abs(s[1].get<double>() - py) < 0.5 && s[2].get<double>() <= m.at) at = s[2].get<double>();
    }
    if (at >= 0) latencies.push_back(m.at - at);
  }
  std::vector<double> bare;
  for (const json& v : run["bare"]) bare.push_back(v.get<double>());
  const double seconds = run["seconds"].get<double>();
  const double frames = run["frames"].get<double>();
  const double arrived = static_cast<double>(viewer.moves.size() - before);
  std::printf("moves dispatched: %zu in %.2f s (%.0f/s); animation frames: %.0f (%.1f/s)\n", sent.size(), seconds,
              static_cast<double>(sent.size()) / seconds, frames, frames / seconds);
  std::printf("viewer_input moves: %.0f (%.1f/s), %.2f per animation frame\n", arrived, arrived / seconds, frames > 0 ? arrived / frames : 0.0);
  if (!latencies.empty())
    std::printf("move to command: p50 %.2f ms, p95 %.2f ms (%zu moves)\n", bench::median(latencies), bench::percentile(latencies, 0.95),
                latencies.size());
  if (!bare.empty())
    std::printf("bare command round trip, same run: p50 %.2f ms, p95 %.2f ms (%zu calls)\n", bench::median(bare),
                bench::percentile(bare, 0.95), bare.size());
  return 0;
}

}  // namespace

// Makes the clip (cached between runs) before anything else, then runs itself again on a
// private session bus with private folders.
int main() {
  const fs::path fixture = tl_test::binary_dir() / "bench-output" / "page-input";
  if (!std::getenv("TL_PAGE_INPUT_BENCH_SESSION") && !tl_test::make_clips(fixture, "blue320")) die("the clip could not be made");
  tl_test::rerun_in_private_session({.marker = "TL_PAGE_INPUT_BENCH_SESSION", .folder_prefix = "tl-page-input", .plain_language = true});
  return run_bench(fixture);
}
