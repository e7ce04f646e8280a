// The pages' video canvas in a real WebKitGTK window (a private Xvfb and session bus): a relay
// stand-in queues the records of an x264 clip at the clip's frame rate, the page pulls them
// with the command client's pull loop, WebKit decodes them with WebCodecs and the canvas paints
// the newest picture once per animation frame.
//
// Runs: 1080p at 30 and at 60 frames/s, 2160p at 30; each again at twice its rate, where the
// decoder or the page falls behind and the newest picture must win over a backlog.
// Printed per run: frames delivered to the page and painted per second, the share of decoded
// pictures replaced before their paint, the latency from a record's queueing to its paint
// (median and 95th percentile; both on the wall clock), and beside it the pull round trip of
// the same run: a call answered at once with a record of the clip's median size.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "base/thread.hpp"
#include "bench/blank_page.hpp"
#include "bench/rounds.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Bytes;
using app::shell::Call;

constexpr int run_seconds = 6;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "page_video_bench: %s\n", what.c_str());
  std::exit(1);
}

json js(WebKitWebView* view, const std::string& body) {
  json r = tl_test::run_js(view, body, std::chrono::seconds(300));
  if (r.is_object() && r.contains("error")) die("the page: " + r.dump());
  return r;
}

std::uint32_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms.count());
}

struct Clip {
  std::string name;
  json config;
  int fps = 0;
  // each frame's record without the length prefix: flags, stamp, sequence, picture
  std::vector<Bytes> records;
};

Clip load_clip(const fs::path& dir, const std::string& name) {
  Clip c;
  c.name = name;
  c.config = json::parse(tl_test::read_file(dir / (name + ".json")), nullptr, false);
  if (c.config.is_discarded()) die("no clip " + name);
  c.fps = c.config.value("fps", 30);
  auto records = tl_test::split_records(tl_test::read_file(dir / (name + ".records")));
  if (!records) die("a malformed record in " + name);
  c.records = std::move(*records);
  if (c.records.empty()) die("an empty clip " + name);
  return c;
}

// The backend's side of one viewer session: the connect answer and its events channel, and a
// pull queue served one pull at a time with everything queued since the last answer, each record
// stamped with its queueing time. The command `bare` answers the bytes `bare` at once.
struct RelayStandIn : tl_test::ScriptedSession {
  Bytes bare;

  RelayStandIn() {
    connect_answer = false;
    own = [this](const Call& call) {
      if (call.command() == "viewer_video_keyframe") {
        call.reply(false);
      } else if (call.command() == "bare") {
        call.reply_bytes(bare);
      } else {
        return false;
      }
      return true;
    };
  }
};

struct Run {
  const Clip* clip;
  int rate;
};

int run_bench(const fs::path& fixture) {
  const std::string probe = tl_test::read_file(fixture / "probe.js");
  if (probe.empty()) die("no video probe");
  const std::vector<Clip> clips{load_clip(fixture, "motion1080p30"), load_clip(fixture, "motion1080p60"),
                                load_clip(fixture, "motion2160p30")};

  tl_test::Desktop desktop("1920x1080x24", /*window_manager=*/false);
  gtk_init(nullptr, nullptr);
  const std::vector<std::uint8_t> page_raw(bench::blank_page.begin(), bench::blank_page.end());
  const auto page_packed = bench::packed_asset(page_raw);
  if (!page_packed) die("brotli");
  const app::shell::Asset entries[] = {{"/index.html", *page_packed, page_raw.size()}};
  const app::shell::AssetTable table{entries};
  app::shell::Config config;
  config.assets = &table;
  app::shell::WindowSpec spec;
  spec.label = "main";
  spec.title = "page video bench";
  spec.width = 1280;
  spec.height = 720;
  config.windows.push_back(spec);
  app::shell::Application app(config, {"page_video_bench"});
  RelayStandIn relay;
  app.invoke_handler = [&](const Call& call) { return relay.handle(call); };

  int rc = 0;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (!tl_test::pump_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60))) die("no page");
    if (js(view, "return !!window.__TESSALINE__;") != true) die("the page has no bridge");
    (void)js(view, probe + "\nwindow.__tlVideo.start(1280, 720); return true;");
    if (!tl_test::pump_until([&] { return relay.events.has_value(); }, std::chrono::seconds(60))) die("no connect");

    // Paints happen on animation frames: their rate in this window bounds the painted rate.
    const json frames = js(view, R"(
      let n = 0; const t0 = performance.now();
      await new Promise((done) => { const step = () => { ++n; if (performance.now() - t0 < 2000) requestAnimationFrame(step); else done(); };
                                    requestAnimationFrame(step); });
      return n / ((performance.now() - t0) / 1000);)");
    std::printf("animation frames of the idle page: %.1f/s\n", frames.get<double>());
    std::printf("%-14s %6s %11s %10s %8s %8s %9s %9s %9s %9s\n", "clip", "rate", "delivered/s", "painted/s", "painted",
                "skipped", "lat p50", "lat p95", "pull p50", "pull p95");
    std::vector<Run> runs;
    for (const auto& c : clips) runs.push_back({&c, c.fps});
    for (const auto& c : clips) runs.push_back({&c, 2 * c.fps});
    for (const Run& run : runs) {
      const Clip& clip = *run.clip;
      json event = clip.config;
      event["kind"] = "videoConfig";
      if (!relay.events->send(event)) die("the events channel");
      tl_test::pump_until([] { return false; }, std::chrono::seconds(1));
      (void)js(view, "window.__tlVideo.take(); return true;");

      const int count = run.rate * run_seconds;
      base::Thread producer("bench-frames", [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / run.rate));
          const Bytes* record = &clip.records[static_cast<std::size_t>(i) % clip.records.size()];
          app::shell::Application::run_on_main([&relay, record] { relay.queue(*record, wall_ms()); });
        }
      });
      tl_test::pump_until([] { return false; }, std::chrono::seconds(run_seconds));
      producer = base::Thread{};
      // the last records' paints; the rates count over the sending time
      tl_test::pump_until([] { return false; }, std::chrono::seconds(1));
      const double span = run_seconds;
      const json taken = js(view, "return window.__tlVideo.take();");

      // The pull round trip of this run: a call answered at once with a record of the clip's median size.
      std::vector<std::size_t> sizes;
      for (const auto& r : clip.records) sizes.push_back(r.size());
      std::nth_element(sizes.begin(), sizes.begin() + static_cast<long>(sizes.size() / 2), sizes.end());
      relay.bare.assign(4 + sizes[sizes.size() / 2], 0);
      const json trips = js(view, R"(
        const T = window.__TESSALINE__; const out = [];
        for (let i = 0; i < 60; ++i) { const t0 = performance.now(); await T.invoke('bare', {}); out.push(performance.now() - t0); }
        return out;)");

      std::vector<double> latencies = taken["latencies"].get<std::vector<double>>();
      std::vector<double> pulls = trips.get<std::vector<double>>();
      const double painted = taken["painted"].get<double>();
      const double skipped = taken["skipped"].get<double>();
      const double delivered = taken["delivered"].get<double>();
      const double decoded = painted + skipped;
      char rate[16];
      std::snprintf(rate, sizeof rate, "%d/s", run.rate);
      std::printf("%-14s %6s %11.1f %10.1f %7.0f%% %7.0f%% %7.0fms %7.0fms %7.1fms %7.1fms\n", clip.name.c_str(), rate,
                  delivered / span, painted / span, delivered > 0 ? 100 * painted / delivered : 0.0,
                  decoded > 0 ? 100 * skipped / decoded : 0.0,
                  bench::median(latencies), bench::percentile(latencies, 0.95), bench::median(pulls),
                  bench::percentile(pulls, 0.95));
      std::fflush(stdout);
      if (painted == 0) rc = 2;
    }
    std::printf("(delivered: records handed to the canvas; painted: painted / delivered; skipped: decoded pictures\n"
                " replaced before their paint; latency: a record's queueing to its paint, on the wall clock in whole ms;\n"
                " pull: a call answered at once with a record of the clip's median size)\n");
    app.exit(0);
  };
  app.run();
  return rc;
}

}  // namespace

// Makes the clips (cached between runs) before anything else, then runs itself again on a
// private session bus with private folders.
int main() {
  const fs::path fixture = tl_test::binary_dir() / "bench-output" / "page-video";
  const std::string clips = "motion1080p30 motion1080p60 motion2160p30 --probe '" + (fixture / "probe.js").string() + "'";
  if (!std::getenv("TL_PAGE_VIDEO_BENCH_SESSION") && !tl_test::make_clips(fixture, clips)) die("the clips could not be made");
  tl_test::rerun_in_private_session({.marker = "TL_PAGE_VIDEO_BENCH_SESSION", .folder_prefix = "tl-page-video"});
  return run_bench(fixture);
}
