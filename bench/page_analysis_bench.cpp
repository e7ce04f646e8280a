// The session view's AI analysis capture in a real WebKitGTK window (a private Xvfb and session
// bus): the program's pages run sessions against a stand-in of the viewer commands that queues
// the records of the 1080p30 clip at its frame rate, as the relay does; the user's default kind
// turns the capture off or on for each session. The sessions alternate off, on, off, on in one
// run, so both see the same machine.
//
// Printed per session: frames delivered to the page and painted per second (the page's own
// one-second figures in `viewer_decode_stats`), painted ÷ delivered, the CPU milliseconds per
// second of the web process's main thread (where the page's script, its decoding set-up and the
// capture's redraws run) and of the whole program (the bench and its web processes), and for the
// captures the recorder's type and the chunks and bytes it handed over.
#include <gtk/gtk.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "base/thread.hpp"
#include "bench/cpu.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Call;

constexpr int run_seconds = 8;
constexpr const char* clip_name = "motion1080p30";
constexpr int clip_rate = 30;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "page_analysis_bench: %s\n", what.c_str());
  std::exit(1);
}

std::uint32_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms.count());
}

json js(WebKitWebView* view, const std::string& body) {
  json r = tl_test::run_js(view, body, std::chrono::seconds(300));
  if (r.is_object() && r.contains("error")) die("the page: " + r.dump());
  return r;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// User and system seconds of the main threads of this process's web processes.
double web_main_thread_seconds() {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(std::stol(ppid));
  }
  std::set<pid_t> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, up] : parent)
      if (!tree.contains(pid) && tree.contains(up)) grew = tree.insert(pid).second || grew;
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : tree) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    if (!read_text(dir / "comm").starts_with("WebKitWebProces")) continue;
    // the main thread's own figures: its task has the process's id
    const std::string stat = read_text(dir / "task" / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 1; i <= 13 && rest >> field; ++i)
      if (i == 12 || i == 13) total += std::stod(field) / tick;
  }
  return total;
}

// The viewer commands of the sessions, the team's AI answer and the capture's commands; the
// page's one-second frame figures and the capture's chunks are kept.
struct CaptureStandIn : tl_test::ScriptedSession {
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> shown;  // when, frames painted that second
  int starts = 0;
  int stops = 0;
  int chunks = 0;
  std::size_t chunk_bytes = 0;

  CaptureStandIn() {
    connect_answer = false;
    own = [this](const Call& call) {
      const std::string& cmd = call.command();
      if (cmd == "viewer_decode_stats") {
        shown.emplace_back(std::chrono::steady_clock::now(), call.args().value("fps", 0));
      } else if (cmd == "team_call") {
        if (call.args().value("path", "") == "/v1/ai/hours") {
          call.reply(json{{"team", nullptr}});
        } else {
          call.reply_error("signed_out");
        }
        return true;
      } else if (cmd == "analysis_start") {
        ++starts;
      } else if (cmd == "analysis_stop") {
        ++stops;
      } else if (cmd == "analysis_chunk") {
        ++chunks;
        chunk_bytes += call.body().size();
      } else {
        return false;
      }
      call.reply(nullptr);
      return true;
    };
  }

  // Frames painted in the page's figures reported between `from` and `to`.
  [[nodiscard]] int painted_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
    int n = 0;
    for (const auto& [at, fps] : shown)
      if (at > from && at <= to) n += fps;
    return n;
  }
};

struct Round {
  bool capture;
  double delivered = 0, painted = 0, main_ms = 0, program_ms = 0;
  int chunks = 0;
  std::size_t bytes = 0;
};

int run_bench(const fs::path& fixture) {
  // The clip's records, each stamped with its queueing time as the relay's are.
  const auto records = tl_test::split_records(tl_test::read_file(fixture / (std::string(clip_name) + ".records")));
  if (!records || records->empty()) die("no clip");
  tl_test::Desktop desktop("1920x1080x24", /*window_manager=*/false);
  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1280, 720)), {"page_analysis_bench"});
  CaptureStandIn viewer;
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  std::vector<Round> rounds{{false}, {true}, {false}, {true}};
  std::string recorder_type;
  double idle_frames = 0;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (!tl_test::pump_until([&] { return tl_test::run_js(view, "return !!document.querySelector('[data-screen=\"home\"]');", std::chrono::seconds(60)) == true; },
                             std::chrono::seconds(180)))
      die("no home screen");
    recorder_type = js(view, R"(
      if (typeof MediaRecorder === 'undefined') return 'no MediaRecorder';
      return ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm', 'video/mp4']
        .filter((t) => MediaRecorder.isTypeSupported(t)).join(', ') || 'none';)")
                        .get<std::string>();
    // Paints happen on animation frames: their rate in this window bounds the painted rate.
    const json frames = js(view, R"(
      let n = 0; const t0 = performance.now();
      await new Promise((done) => { const step = () => { ++n; if (performance.now() - t0 < 2000) requestAnimationFrame(step); else done(); };
                                    requestAnimationFrame(step); });
      return n / ((performance.now() - t0) / 1000);)");
    idle_frames = frames.is_number() ? frames.get<double>() : 0;
    for (Round& round : rounds) {
      viewer.settings = {{"viewer", {{"toolbar", "right"}, {"analysis", round.capture ? "analiz" : "off"}}}};
      viewer.events.reset();
      const int starts = viewer.starts;
      if (!viewer.connect_page(view)) die("no connect");
      if (!viewer.send({{"kind", "hello"}, {"hostName", "Bench"}, {"os", "linux"}, {"fingerprint", ""}, {"historyStarted", nullptr}}))
        die("the events channel");
      if (!viewer.play_until_painted(view, fixture, clip_name)) die("no picture");
      if (round.capture && !tl_test::pump_until([&] { return viewer.starts > starts; }, std::chrono::seconds(60)))
        die("the capture did not start");
      // the page settles on the stream before the measured seconds
      tl_test::pump_until([] { return false; }, std::chrono::seconds(2));

      const int chunks = viewer.chunks;
      const std::size_t bytes = viewer.chunk_bytes;
      const double main_before = web_main_thread_seconds();
      const double program_before = bench::tree_cpu_seconds();
      const auto from = std::chrono::steady_clock::now();
      const int count = clip_rate * run_seconds;
      base::Thread producer("bench-frames", [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / clip_rate));
          const app::shell::Bytes* record = &(*records)[static_cast<std::size_t>(i) % records->size()];
          app::shell::Application::run_on_main([&viewer, record] { viewer.queue(*record, wall_ms()); });
        }
      });
      tl_test::pump_until([] { return false; }, std::chrono::seconds(run_seconds));
      producer = base::Thread{};
      const auto to = std::chrono::steady_clock::now();
      const double span = std::chrono::duration<double>(to - from).count();
      round.main_ms = 1000 * (web_main_thread_seconds() - main_before) / span;
      round.program_ms = 1000 * (bench::tree_cpu_seconds() - program_before) / span;
      // the page's figures of the last second arrive a second later
      tl_test::pump_until([] { return false; }, std::chrono::seconds(2));
      round.delivered = count / span;
      round.painted = viewer.painted_between(from + std::chrono::milliseconds(500), to + std::chrono::seconds(2)) / span;

      const int stops = viewer.stops;
      (void)js(view, "await window.__tlSession.leave(); return true;");
      if (round.capture && !tl_test::pump_until([&] { return viewer.stops > stops; }, std::chrono::seconds(60)))
        die("the capture did not stop");
      round.chunks = viewer.chunks - chunks;
      round.bytes = viewer.chunk_bytes - bytes;
    }
    app.exit(0);
  };
  if (app.run() != 0) die("the window");

  std::printf("MediaRecorder types of this web view: %s; animation frames of the home screen: %.1f/s\n", recorder_type.c_str(), idle_frames);
  std::printf("%-8s %11s %10s %8s %12s %12s %7s %10s\n", "capture", "delivered/s", "painted/s", "painted", "main ms/s",
              "program ms/s", "chunks", "bytes");
  for (const Round& r : rounds) {
    std::printf("%-8s %11.1f %10.1f %7.0f%% %12.0f %12.0f %7d %10zu\n", r.capture ? "on" : "off", r.delivered, r.painted,
                r.delivered > 0 ? 100 * r.painted / r.delivered : 0.0, r.main_ms, r.program_ms, r.chunks, r.bytes);
  }
  std::printf("(%s at %d/s for %d s per session; painted: the page's own figures of frames painted; main: CPU of the web\n"
              " process's main thread; program: CPU of the bench and its web processes; chunks: what the capture's\n"
              " recorder handed over, during the session and at its end)\n",
              clip_name, clip_rate, run_seconds);
  return 0;
}

}  // namespace

// Makes the clip (cached between runs) before anything else, then runs itself again on a
// private session bus with private folders.
int main() {
  const fs::path fixture = tl_test::binary_dir() / "bench-output" / "page-analysis";
  if (!std::getenv("TL_PAGE_ANALYSIS_BENCH_SESSION") && !tl_test::make_clips(fixture, clip_name))
    die("the clip could not be made");
  tl_test::rerun_in_private_session(
      {.marker = "TL_PAGE_ANALYSIS_BENCH_SESSION", .folder_prefix = "tl-page-analysis", .plain_language = true});
  return run_bench(fixture);
}
