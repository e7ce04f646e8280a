// The video road to the page against the shell's bare raw answer of the same bytes, measured in
// the same run, in the same page of a real WebKitGTK window (a private Xvfb and session bus).
//
// Road: a 1080p60 stream (16 KiB pictures, a 4 MiB keyframe each second) enters the session's
// event channel as the session's video receiver sends it, passes the frame relay and a pump that
// hands each frame to the video branch, and reaches the page through `viewer_video_pull`; the
// page pulls as the program's page does (one pull at a time, rising seq). Latency runs from the
// frame's send to the answer's arrival in the page (both on the wall clock).
// Bare: the page asks a command that answers at once with the same record bytes, one frame per
// call; its latency is the call's round trip.
//
// Printed: frames/s and latency p50/p99 of each, the road's share of the bare figures, frames
// sent and reaching the page, and the longest run of frames lost after a keyframe. Then one 4 MiB
// record into page script (the call to the ArrayBuffer in the page's hands), through the page
// feed and through the page scheme, beside a memcpy of the same bytes in the same run (medians
// of 20, taking turns).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "app/viewer/video_commands.hpp"
#include "app/viewer/video_relay.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "bench/blank_page.hpp"
#include "testing/desktop.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int fps = 60;
constexpr int seconds = 6;
constexpr int frames = fps * seconds;
constexpr std::size_t picture_size = 16 << 10;
constexpr std::size_t keyframe_size = 4 << 20;
constexpr std::uint32_t token = 99;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "page_relay_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> brotli_packed(const std::vector<std::uint8_t>& raw) {
  auto packed = bench::packed_asset(raw);
  if (!packed) die("brotli");
  return std::move(*packed);
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::viewer::event::VideoFrame frame_of(int i) {
  core::viewer::event::VideoFrame f;
  f.key = i % fps == 0;
  f.stamp = static_cast<std::uint32_t>(i);
  f.data.assign(f.key ? keyframe_size : picture_size, static_cast<std::uint8_t>(i));
  return f;
}

// The record of frame `i` in the pull answer's form: its length, then the record.
std::vector<std::uint8_t> bare_answer(int i) {
  const auto f = frame_of(i);
  std::vector<std::uint8_t> out(4 + 9 + f.data.size());
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  put(0, static_cast<std::uint32_t>(9 + f.data.size()));
  out[4] = f.key ? 1 : 0;
  put(5, f.stamp);
  put(9, static_cast<std::uint32_t>(i + 1));
  std::copy(f.data.begin(), f.data.end(), out.begin() + 13);
  return out;
}

// The pump's part that this bench needs: every frame to the video branch.
base::Task<> bench_pump(std::shared_ptr<app::AppState> state, core::viewer::EventSender events,
                        std::shared_ptr<app::PumpVideo> video) {
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) break;
    if (auto* f = std::get_if<core::viewer::event::VideoFrame>(&*event)) app::pump_video_frame(*state, *video, std::move(*f));
  }
}

json js(WebKitWebView* view, const std::string& body) {
  json r = tl_test::run_js(view, body, std::chrono::seconds(300));
  if (r.is_object() && r.contains("error")) die("the page: " + r.dump());
  return r;
}

struct Figures {
  double fps = 0, p50 = 0, p99 = 0;
  std::size_t delivered = 0;
};

Figures figures(std::vector<double> latencies, double span_ms) {
  Figures f;
  f.delivered = latencies.size();
  if (latencies.empty()) return f;
  std::sort(latencies.begin(), latencies.end());
  f.p50 = latencies[latencies.size() / 2];
  f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  f.fps = double(latencies.size()) / (span_ms / 1000);
  return f;
}

int run_bench() {
  tl_test::Desktop desktop("1280x800x24", /*window_manager=*/false);
  gtk_init(nullptr, nullptr);

  const std::vector<std::uint8_t> page_raw(bench::blank_page.begin(), bench::blank_page.end());
  const auto page_packed = brotli_packed(page_raw);
  const app::shell::Asset entries[] = {{"/index.html", page_packed, page_raw.size()}};
  const app::shell::AssetTable table{entries};

  app::shell::Config config;
  config.assets = &table;
  app::shell::WindowSpec spec;
  spec.label = "main";
  spec.title = "page relay bench";
  config.windows.push_back(spec);
  app::shell::Application app(config, {"page_relay_bench"});

  const std::filesystem::path home = std::getenv("HOME");
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(home / "config", std::nullopt),
                                               proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
  if (!app.manage(state)) die("state");
  const std::span<const app::dispatch::Command> groups[] = {app::video_commands()};
  const app::dispatch::Table commands{groups};
  std::vector<std::vector<std::uint8_t>> bare(frames);
  for (int i = 0; i < frames; ++i) bare[i] = bare_answer(i);
  app.invoke_handler = [&](const app::shell::Call& call) {
    if (call.command() == "bare") {
      call.reply_bytes(bare[call.args().value("i", 0)]);
      return true;
    }
    if (call.command() == "record") {
      std::vector<std::uint8_t> bytes(keyframe_size, 7);
      if (call.args().value("feed", false)) call.reply_records(std::move(bytes));
      else call.reply_bytes(std::move(bytes));
      return true;
    }
    return app::dispatch::invoke(commands, base::Runtime::shared().executor(), app, call);
  };

  int rc = 0;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (!tl_test::pump_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60))) die("no page");
    if (js(view, "return !!window.__TESSALINE__;") != true) die("the page has no bridge");

    // The page's pull loop, started now and running while the frames come: each record's
    // stamp (the frame's number) and the answer's arrival.
    const auto n = state->next_attempt();
    *state->video_out.lock() = app::VideoOut{token, n};
    auto ex = base::Runtime::shared().executor();
    app::VideoRoad road = app::open_video_road(*state, ex, n, token);
    base::spawn_logged(ex, bench_pump(state, road.pump_events, road.pump), "bench pump");
    road.pump.reset();
    (void)js(view, "window.arrivals = []; window.pulling = (async () => {"
                   " const T = window.__TESSALINE__; let seq = 0;"
                   " for (;;) {"
                   "  let a; try { a = await T.invoke('viewer_video_pull', {token: " + std::to_string(token) + ", seq: ++seq}); }"
                   "  catch (e) { if (e === 'idle') continue; return String(e); }"
                   "  const t = performance.timeOrigin + performance.now(); const u = new Uint8Array(a);"
                   "  const v = new DataView(u.buffer, u.byteOffset, u.byteLength);"
                   "  for (let at = 0; at < u.length;) { const len = v.getUint32(at, true);"
                   "   window.arrivals.push([v.getUint32(at + 5, true), t]); at += 4 + len; }"
                   " } })(); return true;");

    std::vector<double> sent_at(frames);
    base::Thread producer("bench-frames", [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / fps));
        auto f = frame_of(i);
        road.video_backlog->fetch_add(f.data.size());
        sent_at[i] = wall_ms();
        (void)road.session_events.try_send(std::move(f));
      }
    });
    tl_test::pump_until([&] { return false; }, std::chrono::seconds(seconds + 2));
    producer = base::Thread{};
    road.session_events.close();
    state->end_video();
    const json road_arrivals = js(view, "await window.pulling; return window.arrivals;");

    // Bare: the same bytes, one frame per call.
    const json bare_times = js(view, "const T = window.__TESSALINE__; const out = [];"
                                     " for (let i = 0; i < " + std::to_string(frames) + "; ++i) {"
                                     "  const t0 = performance.now(); const a = await T.invoke('bare', {i});"
                                     "  const t1 = performance.now(); if (new Uint8Array(a).length < 13) throw 'bad answer';"
                                     "  out.push([t0, t1]); } return out;");

    std::vector<double> road_lat;
    double first = 1e300, last = 0;
    for (const auto& a : road_arrivals) {
      const int i = a[0].get<int>();
      if (i < 0 || i >= frames) die("a stamp out of range");
      road_lat.push_back(a[1].get<double>() - sent_at[i]);
      first = std::min(first, sent_at[i]);
      last = std::max(last, a[1].get<double>());
    }
    std::vector<double> bare_lat;
    for (const auto& t : bare_times) bare_lat.push_back(t[1].get<double>() - t[0].get<double>());
    const auto r = figures(road_lat, last - first);
    const auto b = figures(bare_lat, bare_times.back()[1].get<double>() - bare_times.front()[0].get<double>());

    std::printf("1080p60, %d frames of %zu KiB, a %zu MiB keyframe each second\n", frames, picture_size >> 10,
                keyframe_size >> 20);
    std::printf("%-24s %10s %10s %10s %10s\n", "", "frames/s", "p50 ms", "p99 ms", "delivered");
    std::printf("%-24s %10.1f %10.2f %10.2f %10zu\n", "road (pull)", r.fps, r.p50, r.p99, r.delivered);
    std::printf("%-24s %10.1f %10.2f %10.2f %10zu\n", "bare raw answer", b.fps, b.p50, b.p99, b.delivered);
    std::printf("%-24s %9.2fx %9.2fx %9.2fx\n", "road / bare", r.fps / b.fps, r.p50 / b.p50, r.p99 / b.p99);
    std::printf("(the road's frames/s is bounded by the stream's %d/s; the bare calls run back to back)\n", fps);
    // Frames that never reached the page, and the longest run of them after a keyframe.
    std::vector<bool> seen(frames, false);
    for (const auto& a : road_arrivals) seen[a[0].get<int>()] = true;
    int lost_after_key = 0;
    for (int k = 0; k < frames; k += fps) {
      int run = 0;
      for (int i = k + 1; i < std::min(frames, k + fps) && !seen[i]; ++i) ++run;
      lost_after_key = std::max(lost_after_key, run);
    }
    std::printf("frames reaching the page: %zu of %d (%.2f); the longest run lost after a keyframe: %d\n",
                r.delivered, frames, double(r.delivered) / frames, lost_after_key);

    // One 4 MiB record into page script, feed and scheme, beside a memcpy.
    std::vector<double> feed_ms, scheme_ms, copy_ms;
    std::vector<std::uint8_t> from(keyframe_size, 3), to(keyframe_size);
    for (int round = 0; round < 20; ++round) {
      for (const bool feed : {true, false}) {
        const json t = js(view, std::string("const t0 = performance.now(); const a = await window.__TESSALINE__.invoke('record', {feed: ") +
                                    (feed ? "true" : "false") +
                                    "}); const u = new Uint8Array(a); if (u.length !== " + std::to_string(keyframe_size) +
                                    " || u[u.length - 1] !== 7) throw 'bad record'; return performance.now() - t0;");
        (feed ? feed_ms : scheme_ms).push_back(t.get<double>());
      }
      const auto c0 = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), from.size());
      const volatile std::uint8_t sink = to[to.size() / 2];
      (void)sink;
      copy_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count());
      from[round] = static_cast<std::uint8_t>(round);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double mib = double(keyframe_size) / 1e6;
    std::printf("a 4 MiB record into page script: feed %.2f ms (%.0f MB/s), page scheme %.2f ms (%.0f MB/s), memcpy %.3f ms (%.0f MB/s)\n",
                median(feed_ms), mib / median(feed_ms) * 1000, median(scheme_ms), mib / median(scheme_ms) * 1000,
                median(copy_ms), mib / median(copy_ms) * 1000);
    rc = r.delivered > 0 ? 0 : 2;
    app.exit(0);
  };
  app.run();
  return rc;
}

}  // namespace

// Runs itself again on a private session bus with private folders.
int main() {
  tl_test::rerun_in_private_session({.marker = "TL_PAGE_RELAY_BENCH_SESSION", .folder_prefix = "tl-page-relay"});
  return run_bench();
}
