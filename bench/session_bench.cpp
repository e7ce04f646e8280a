// A whole session on loopback: the host core with its full session kit (in this process, on a
// private Xvfb that a drawing process keeps moving) registered at rendezvous-lab on 127.0.0.1,
// and viewers that connect to it by device ID with the password. Two rows, 1280x720 and
// 1920x1080 at 30 pictures a second, each on a screen of that size; per row:
//  1. (first row only) connect time: viewer::connect started to the handle (the host's
//     Accepted), median of 10;
//  2. picture latency, median and 95th percentile. Every picture the drawing process puts up
//     carries, in a strip at the top, the monotonic clock's milliseconds at which it was drawn.
//     A GStreamer tracer hook (process-wide, so it sees the host's pipelines without reaching
//     into them) notes when ximagesrc pushes a grabbed picture and when the encoder's appsrc
//     takes it, reading the strip of each. The received stream is decoded afterwards (ffmpeg)
//     and each access unit's strip read back, so every reassembled access unit
//     (ViewerEvent::VideoFrame, timed as the viewer takes it) is tied to its grab: grab to
//     access unit is the headline, split at the encoder's input. Beside it: the stamp each
//     Video message carries (the host's wall clock in milliseconds, taken as the encoded access
//     unit goes to the sender) against the same clock, and drawn to access unit;
//  3. the CPU time of this process per streamed second over the streaming window (host and
//     viewer together: an upper bound of the host's share), and of its busiest threads;
//  4. the bare side on the same screen: "ximagesrc ! videoconvert ! x264enc ! appsink" with the
//     videoconvert (its conversion threads) and the x264enc set up as the host's, grab
//     (ximagesrc push) to access unit (the push into the appsink; the pipeline drops nothing, so
//     grabs and access units pair up in order) and its CPU per second; then the ratios of the
//     session to the bare side. The two sides take turns in rounds (the bare side first in
//     even rounds, the session in odd ones), so that the machine's load swings fall on both.
// The bench fails when no frames arrive, when the first one is no keyframe or when the
// received stream does not decode without errors.
//
//   session_bench [seconds of streaming per side, round and row, default 5]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "bench/capture_rig.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/gst.hpp"

#include "core/host/session/capture_shared.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/command.hpp"
#include "testing/xvfb.hpp"
#include "tools/session-probe/annexb.hpp"

// Last: Xlib defines macros (Status, Bool ...) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace event = core::viewer::event;
using bench::rig::median;
using bench::rig::percentile;

namespace {

constexpr int kBlock = 16;  // the strip's height and the size of one of its blocks
constexpr int kBits = 32;
constexpr int kConnects = 10;
constexpr int kRounds = 4;
constexpr std::uint32_t kKbps = 4000;
constexpr std::uint32_t kFps = 30;
constexpr const char* kPassword = "bench-password";

// One row of the bench: the screen's size, which the stream keeps (its height is the limit).
struct Row {
  int width = 0;
  int height = 0;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The low 32 bits of the monotonic clock (the one std::chrono::steady_clock reads) in ms.
std::uint32_t mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000u);
}

// The same instant as `mono_ms` counts it, in fractional ms (low 32 bits of the whole ms).
double mono_ms_of(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto whole = static_cast<std::uint64_t>(ns / 1'000'000);
  return static_cast<double>(static_cast<std::uint32_t>(whole)) + static_cast<double>(ns % 1'000'000) / 1e6;
}

// `at` less the drawing time `drawn` (both monotonic ms, the latter wrapped to 32 bits).
double ms_after_drawn(Clock::time_point at, std::uint32_t drawn) {
  double d = mono_ms_of(at) - static_cast<double>(drawn);
  if (d < -2147483648.0) d += 4294967296.0;
  return d;
}

// The drawing time in a picture's strip, `white(i)` telling block i; nothing when it is torn.
template <typename White>
std::optional<std::uint32_t> read_strip(White white) {
  std::uint32_t n = 0;
  for (int i = 0; i < kBits; ++i) {
    if (white(i) == white(i + kBits)) return std::nullopt;
    n = (n << 1) | (white(i) ? 1u : 0u);
  }
  return n;
}

// The same in the strip of a decoded grey picture `width` wide.
std::optional<std::uint32_t> read_grey(const std::uint8_t* grey, int width) {
  return read_strip([&](int i) {
    return grey[static_cast<std::size_t>((kBlock / 2) * width + i * kBlock + kBlock / 2)] > 127;
  });
}

// What the tracer hook notes: when ximagesrc pushes a picture, and when the encoder's appsrc
// pushes one on, by the drawing time its strip shows (the first push showing it counts); and,
// during a bare run, every grab and every H.264 unit pushed into an appsink, in order.
std::atomic<int> g_screen_height{720};
std::mutex g_grabs_m;
std::unordered_map<std::uint32_t, Clock::time_point> g_grab_of;     // drawing time -> grab
std::unordered_map<std::uint32_t, Clock::time_point> g_encoder_of;  // drawing time -> into the encoder
std::atomic<bool> g_bare_on{false};
std::vector<Clock::time_point> g_bare_grabs, g_bare_units;  // under g_grabs_m

// An H.264 unit going into an appsink.
bool h264_into_appsink(GstPad* pad) {
  GstPad* peer = gst_pad_get_peer(pad);
  if (!peer) return false;
  const bool to_appsink = std::strcmp(bench::rig::factory_of(GST_OBJECT_PARENT(peer)), "appsink") == 0;
  gst_object_unref(peer);
  return to_appsink && bench::rig::carries_h264(pad);
}

void on_push(GstTracer*, guint64, GstPad* pad, GstBuffer* buffer) {
  const auto now = Clock::now();
  const char* factory = bench::rig::factory_of(GST_OBJECT_PARENT(pad));
  const bool grab = std::strcmp(factory, "ximagesrc") == 0;
  if (!grab && std::strcmp(factory, "appsrc") != 0) {
    if (g_bare_on.load() && h264_into_appsink(pad)) {
      std::lock_guard l(g_grabs_m);
      g_bare_units.push_back(now);
    }
    return;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  std::optional<std::uint32_t> drawn;
  const std::size_t stride = map.size / static_cast<std::size_t>(g_screen_height.load());
  if (stride >= std::size_t{2} * kBits * kBlock * 4) {
    // BGRx: the green byte of each block's centre.
    drawn = read_strip([&](int i) {
      return map.data[(kBlock / 2) * stride + static_cast<std::size_t>(i * kBlock + kBlock / 2) * 4 + 1] > 127;
    });
  }
  gst_buffer_unmap(buffer, &map);
  std::lock_guard l(g_grabs_m);
  if (grab && g_bare_on.load()) g_bare_grabs.push_back(now);
  if (drawn) (grab ? g_grab_of : g_encoder_of).try_emplace(*drawn, now);
}

struct GrabTracer {
  GstTracer parent;
};
struct GrabTracerClass {
  GstTracerClass parent_class;
};
G_DEFINE_TYPE(GrabTracer, grab_tracer, GST_TYPE_TRACER)
void grab_tracer_class_init(GrabTracerClass*) {}
void grab_tracer_init(GrabTracer* self) {
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-pre", G_CALLBACK(&on_push));
}

// The drawing process: this program run with --draw, drawing on the screen $DISPLAY shows.
class Drawer {
public:
  bool start(const char* self) {
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--draw"), nullptr};
    return posix_spawn(&pid_, self, nullptr, nullptr, argv, environ) == 0;
  }
  ~Drawer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

private:
  pid_t pid_ = 0;
};

int draw() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  return bench::rig::run_drawer(7, width, height, [](std::uint32_t) { return mono_ms(); });
}

std::int64_t cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::int64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
         u.ru_stime.tv_usec;
}

// CPU ticks (user + system) of this process's threads, summed by thread name.
std::map<std::string, long> thread_ticks() {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const bool main_thread = task.path().filename() == std::to_string(getpid());
    const std::string name = main_thread ? "(bench main)" : line.substr(open + 1, close - open - 1);
    // After the name: state (field 3) ... utime (14), stime (15).
    std::vector<std::string> fields;
    std::size_t p = close + 2;
    while (p < line.size() && fields.size() < 13) {
      const auto space = line.find(' ', p);
      fields.push_back(line.substr(p, space - p));
      if (space == std::string::npos) break;
      p = space + 1;
    }
    if (fields.size() < 13) continue;
    out[name] += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }
  return out;
}

// An access unit as the viewer hands it on, back in Annex-B.
std::vector<std::uint8_t> annexb_of(const core::viewer::event::VideoConfig& config,
                                    std::span<const std::uint8_t> frame, bool key) {
  std::vector<std::uint8_t> out;
  session_probe::append_annexb(out, config.codec, config.description, frame, key);
  return out;
}
struct Arrived {
  std::vector<std::uint8_t> annexb;
  bool key = false;
  Clock::time_point at;         // when the viewer took it
  double stamp_latency_ms = 0;  // the host's wall-clock stamp to then
  bool measured = false;        // inside the streaming window
};

// The bare pipeline at `row`'s size: our x264enc, as the host sets it up, behind ximagesrc.
std::string bare_launch(const Row& row) {
  capture::EncoderSettings s{static_cast<std::uint32_t>(row.width), static_cast<std::uint32_t>(row.height), kFps,
                             kKbps, 2 * kFps, false};
  capture::normalize_settings(s);
  const std::string ours = capture::encoder_launch_string(s);
  // From the host's videoconvert (with its conversion threads) to the end of its x264enc.
  const auto from = ours.find("videoconvert ");
  const auto to = ours.find(" ! ", ours.find("x264enc "));
  return fmt::format("ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate={}/1 ! {} ! "
                     "appsink name=sink emit-signals=false sync=false max-buffers=8 drop=false",
                     kFps, ours.substr(from, to - from));
}

GstFlowReturn drop_sample(GstAppSink* sink, gpointer) {
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_EOS;
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

struct BareOutcome {
  std::vector<double> latency_ms;  // grab to access unit, per picture in the window
  double cpu_s_per_s = 0;
  double units_per_s = 0;
  double window_s = 0;
  std::string error;

  // Another round's figures added in.
  void add(const BareOutcome& o) {
    latency_ms.insert(latency_ms.end(), o.latency_ms.begin(), o.latency_ms.end());
    const double w = window_s + o.window_s;
    if (w > 0) {
      cpu_s_per_s = (cpu_s_per_s * window_s + o.cpu_s_per_s * o.window_s) / w;
      units_per_s = (units_per_s * window_s + o.units_per_s * o.window_s) / w;
    }
    window_s = w;
  }
};

// Plays the bare pipeline: two seconds to warm up, then `seconds` measured.
BareOutcome run_bare(const Row& row, double seconds) {
  BareOutcome o;
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(bare_launch(row).c_str(), &err);
  if (err) {
    o.error = err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
    return o;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstAppSinkCallbacks cb{};
  cb.new_sample = &drop_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, nullptr, nullptr);
  gst_object_unref(sink);
  {
    std::lock_guard l(g_grabs_m);
    g_bare_grabs.clear();
    g_bare_units.clear();
  }
  g_bare_on = true;
  gst_element_set_state(p, GST_STATE_PLAYING);
  std::this_thread::sleep_for(2s);
  std::size_t from = 0, to = 0;
  {
    std::lock_guard l(g_grabs_m);
    from = g_bare_units.size();
  }
  const auto wall_from = Clock::now();
  const auto cpu_from = cpu_us();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto cpu_to = cpu_us();
  const auto wall_to = Clock::now();
  {
    std::lock_guard l(g_grabs_m);
    to = g_bare_units.size();
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  g_bare_on = false;
  std::lock_guard l(g_grabs_m);
  for (std::size_t k = from; k < to && k < g_bare_grabs.size(); ++k)
    o.latency_ms.push_back(ms_between(g_bare_grabs[k], g_bare_units[k]));
  const double window_s = std::chrono::duration<double>(wall_to - wall_from).count();
  o.cpu_s_per_s = static_cast<double>(cpu_to - cpu_from) / 1e6 / window_s;
  o.units_per_s = static_cast<double>(to - from) / window_s;
  o.window_s = window_s;
  if (o.latency_ms.empty()) o.error = "no access unit came";
  return o;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "session_bench: %s\n", why.c_str());
  return 1;
}

// The session's figures, added up over its rounds.
struct SessionFigures {
  std::vector<double> stamp_ms, draw_ms, draw_grab_ms, grab_au_ms, grab_encoder_ms, encoder_au_ms;
  std::size_t measured = 0, keyframes = 0, torn = 0;
  double window_s = 0, cpu_s = 0, main_s = 0;
  std::map<std::string, long> ticks;  // per thread name, over the windows
};

// One row: (on the first row) the connect times, then rounds in which the bare side and a
// session streaming take turns; prints the figures. 0, or 1 with the reason on stderr.
int run_row(const Row& row, bool connects, double seconds) {
  g_screen_height = row.height;
  {
    std::lock_guard l(g_grabs_m);
    g_grab_of.clear();
    g_encoder_of.clear();
  }
  const std::string screen = fmt::format("{}x{}x24", row.width, row.height);
  tl_test::Xvfb xvfb{screen};
  Drawer drawer;
  if (!drawer.start("/proc/self/exe")) return fail("the drawing process did not start");
  std::this_thread::sleep_for(1s);

  std::printf("\n%dx%d: Xvfb %s drawn at 60/s, 30/s asked, %u kbit/s, %d rounds of %.0f s per side\n", row.width,
              row.height, screen.c_str(), kKbps, kRounds, seconds);

  live_test::LiveHost host(kPassword);
  const auto viewer_key = proto::SigningKey::generate();
  auto options = [&] {
    auto o = host.options(viewer_key);
    o.password = kPassword;
    o.host_audio = false;  // no sound card needed
    o.stream = proto::StreamSettings{static_cast<std::uint32_t>(row.height), kFps, kKbps};
    return o;
  };
  auto open = [&](core::viewer::EventSender& events) -> base::Result<core::viewer::ViewerHandle> {
    auto f = host.connect(events, options());
    if (f.wait_for(90s) != std::future_status::ready) return base::fail(base::Error("connect did not finish"));
    return f.get();
  };
  auto leave = [&](core::viewer::ViewerHandle& h, core::viewer::EventSender& events) {
    h.close();
    (void)live_test::next_event<event::Closed>(events, 30s);
    (void)host.next<core::host::HostEvent::SessionEnded>(30s);
  };

  // Connect time.
  if (connects) {
    std::vector<double> connect_ms;
    for (int i = 0; i < kConnects; ++i) {
      core::viewer::EventSender events;
      const auto t0 = Clock::now();
      auto r = open(events);
      if (!r) return fail(fmt::format("connect {}: {}", i, r.error().message()));
      connect_ms.push_back(ms_since(t0));
      auto frame = live_test::next_event<event::VideoFrame>(events, 30s);
      if (!frame || !frame->key) return fail(fmt::format("connect {}: no keyframe came", i));
      leave(*r, events);
    }
    std::printf("connect, viewer::connect to the handle (host's Accepted), %d connects: median %.1f ms, best %.1f ms (goal <= 150 ms)\n",
                kConnects, median(connect_ms), *std::min_element(connect_ms.begin(), connect_ms.end()));
  }

  SessionFigures figures;
  // One session streaming for `seconds` after two seconds of warming up; its figures added in.
  // An empty text, or what went wrong.
  auto stream_once = [&]() -> std::string {
    core::viewer::EventSender events;
    auto session = open(events);
    if (!session) return std::string(fmt::format("streaming session: {}", session.error().message()));
    auto config = live_test::next_event<event::VideoConfig>(events, 30s);
    if (!config || config->width != static_cast<std::uint32_t>(row.width) ||
        config->height != static_cast<std::uint32_t>(row.height) || config->codec.rfind("avc1", 0) != 0)
      return std::string(fmt::format("no H.264 configuration of {}x{} came", row.width, row.height));
    std::vector<Arrived> arrived;
    const auto began = Clock::now();
    const auto window_from = began + 2s;
    const auto window_to = window_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool in_window = false;
    std::int64_t cpu_from = 0, cpu_to = 0;
    Clock::time_point wall_from, wall_to;
    std::map<std::string, long> ticks_from, ticks_to;
    std::optional<std::string> closed;
    while (!closed) {
      const auto now = Clock::now();
      if (!in_window && now >= window_from) {
        in_window = true;
        ticks_from = thread_ticks();
        cpu_from = cpu_us();
        wall_from = Clock::now();
      }
      if (now >= window_to) {
        cpu_to = cpu_us();
        wall_to = Clock::now();
        ticks_to = thread_ticks();
        break;
      }
      while (auto e = events.try_recv()) {
        if (auto* f = std::get_if<event::VideoFrame>(&*e)) {
          Arrived a;
          a.at = Clock::now();
          a.stamp_latency_ms =
              static_cast<double>(static_cast<std::int32_t>(core::host::capture_shared::now_ms() - f->stamp));
          a.key = f->key;
          a.measured = in_window;
          a.annexb = annexb_of(*config, f->data, f->key);
          arrived.push_back(std::move(a));
        } else if (auto* c = std::get_if<event::Closed>(&*e)) {
          closed = c->reason;
        } else if (auto* vc = std::get_if<event::VideoConfig>(&*e)) {
          if (vc->width != config->width || vc->height != config->height)
            return std::string("the picture size changed while streaming");
          config = *vc;
        }
      }
      std::this_thread::sleep_for(200us);
    }
    if (closed) return std::string(fmt::format("the session closed while streaming: {}", *closed));
    leave(*session, events);

    // The output is checked before any figure is given.
    if (arrived.empty()) return std::string("no frames arrived");
    if (!arrived.front().key) return std::string("the first frame is no keyframe");
    const auto path = std::filesystem::temp_directory_path() / fmt::format("session_bench-{}.h264", getpid());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (const auto& a : arrived)
        out.write(reinterpret_cast<const char*>(a.annexb.data()), static_cast<std::streamsize>(a.annexb.size()));
    }
    const auto errors = tl_test::output_of(fmt::format("ffmpeg -nostdin -v error -i '{}' -f null - 2>&1", path.string()));
    // Only the strip of each picture is read back.
    const auto grey = tl_test::output_of(fmt::format(
        "ffmpeg -nostdin -v error -i '{}' -fps_mode passthrough -vf crop={}:{}:0:0 -f rawvideo -pix_fmt gray - 2>/dev/null",
        path.string(), row.width, kBlock));
    std::filesystem::remove(path);
    if (!errors.empty()) return std::string("the received stream does not decode cleanly: " + errors.substr(0, 300));
    const std::size_t strip = static_cast<std::size_t>(row.width) * kBlock;
    if (grey.size() != strip * arrived.size())
      return std::string(fmt::format("{} access units arrived but {} pictures decoded", arrived.size(), grey.size() / strip));

    auto& [stamp_ms, draw_ms, draw_grab_ms, grab_au_ms, grab_encoder_ms, encoder_au_ms, measured, keyframes, torn,
           window_sum, cpu_sum, main_sum, ticks] = figures;
    std::optional<std::uint32_t> last_drawn;
    const std::size_t measured_before = measured;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      const auto& a = arrived[i];
      const auto drawn = read_grey(reinterpret_cast<const std::uint8_t*>(grey.data()) + i * strip, row.width);
      const bool fresh = drawn && drawn != last_drawn;
      if (drawn) last_drawn = drawn;
      if (!a.measured) continue;
      ++measured;
      if (a.key) ++keyframes;
      stamp_ms.push_back(a.stamp_latency_ms);
      if (!drawn) ++torn;
      // A picture shown again (a still screen encoded again) is not a new drawing.
      if (!fresh) continue;
      draw_ms.push_back(ms_after_drawn(a.at, *drawn));
      std::lock_guard l(g_grabs_m);
      if (auto g = g_grab_of.find(*drawn); g != g_grab_of.end()) {
        draw_grab_ms.push_back(ms_after_drawn(g->second, *drawn));
        grab_au_ms.push_back(ms_between(g->second, a.at));
        if (auto e = g_encoder_of.find(*drawn); e != g_encoder_of.end()) {
          grab_encoder_ms.push_back(ms_between(g->second, e->second));
          encoder_au_ms.push_back(ms_between(e->second, a.at));
        }
      }
    }
    const double window_s = std::chrono::duration<double>(wall_to - wall_from).count();
    if (measured == measured_before || window_s <= 0) return std::string("no frames arrived in the streaming window");
    window_sum += window_s;
    const double cpu_s = static_cast<double>(cpu_to - cpu_from) / 1e6;
    cpu_sum += cpu_s;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto main_to = ticks_to.find("(bench main)"), main_from = ticks_from.find("(bench main)");
    main_sum += static_cast<double>((main_to == ticks_to.end() ? 0 : main_to->second) -
                                    (main_from == ticks_from.end() ? 0 : main_from->second)) / hz;
    for (const auto& [name, t] : ticks_to) {
      const auto it = ticks_from.find(name);
      ticks[name] += t - (it == ticks_from.end() ? 0 : it->second);
    }
    return std::string();
  };

  BareOutcome bare;
  for (int r = 0; r < kRounds; ++r) {
    auto bare_once = [&]() -> std::string {
      const BareOutcome b = run_bare(row, seconds);
      if (!b.error.empty()) return b.error;
      bare.add(b);
      return std::string();
    };
    const bool bare_first = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool bare_now = (side == 0) == bare_first;
      const std::string error = bare_now ? bare_once() : stream_once();
      if (!error.empty())
        return fail(fmt::format("round {}, {} at {}x{}: {}", r, bare_now ? "bare pipeline" : "session", row.width,
                                row.height, error));
    }
  }
  std::printf("bare: %s\n", bare_launch(row).c_str());
  std::printf("  grab (ximagesrc push) to access unit (appsink push): median %.1f ms, p95 %.1f ms, %zu pictures, %.1f/s; CPU %.2f s/s\n",
              median(bare.latency_ms), percentile(bare.latency_ms, 0.95), bare.latency_ms.size(), bare.units_per_s,
              bare.cpu_s_per_s);

  auto& [stamp_ms, draw_ms, draw_grab_ms, grab_au_ms, grab_encoder_ms, encoder_au_ms, measured, keyframes, torn,
         window_s, cpu_s, main_s, ticks] = figures;
  std::printf("session on loopback through rendezvous-lab, host core with its full kit:\n");
  std::printf("  streaming %.1f s: %zu access units (%.1f/s), %zu keyframes, decoded without errors\n", window_s, measured,
              static_cast<double>(measured) / window_s, keyframes);
  // The goal is for the grab; without grabs seen (another capture source) the stamp carries it.
  if (!grab_au_ms.empty()) {
    std::printf("  latency, grab (ximagesrc push) to reassembled access unit: median %.1f ms, p95 %.1f ms, %zu pictures (goal <= 50 ms median)\n",
                median(grab_au_ms), percentile(grab_au_ms, 0.95), grab_au_ms.size());
    if (!encoder_au_ms.empty())
      std::printf("    grab to the encoder's input (appsrc push): median %.1f ms, p95 %.1f ms; encoder's input to reassembled access unit: median %.1f ms, p95 %.1f ms\n",
                  median(grab_encoder_ms), percentile(grab_encoder_ms, 0.95), median(encoder_au_ms),
                  percentile(encoder_au_ms, 0.95));
    std::printf("    Video stamp (taken as the access unit goes to the sender) to reassembled access unit: median %.1f ms, p95 %.1f ms\n",
                median(stamp_ms), percentile(stamp_ms, 0.95));
  } else {
    std::printf("  latency, no grab could be tied to a picture; Video stamp (taken as the access unit goes to the sender) to reassembled access unit: median %.1f ms, p95 %.1f ms (goal <= 50 ms median)\n",
                median(stamp_ms), percentile(stamp_ms, 0.95));
  }
  if (draw_ms.empty()) {
    std::printf("    drawn to reassembled access unit: no strip could be read (%zu torn)\n", torn);
  } else {
    std::printf("    drawn to reassembled access unit (adds the wait for the next grab): median %.1f ms, p95 %.1f ms; drawn to grab: median %.1f ms (%zu pictures, %zu torn)\n",
                median(draw_ms), percentile(draw_ms, 0.95), median(draw_grab_ms), draw_ms.size(), torn);
  }
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("  CPU of the process (host and viewer) per streamed second: %.2f s/s (%.0f%% of one core)\n",
              cpu_s / window_s, 100 * cpu_s / window_s);
  const double rest_per_s = (cpu_s - main_s) / window_s;
  std::printf("    without the bench's own polling thread: %.2f s/s (%.0f%% of one core)\n", rest_per_s, 100 * rest_per_s);
  std::vector<std::pair<long, std::string>> busiest;
  for (const auto& [name, t] : ticks)
    if (t > 0) busiest.emplace_back(t, name);
  std::sort(busiest.rbegin(), busiest.rend());
  std::printf("    by thread name (1%% of a core or more):");
  for (const auto& [t, name] : busiest) {
    const double share = 100 * static_cast<double>(t) / hz / window_s;
    if (share >= 1) std::printf(" %s %.0f%%", name.c_str(), share);
  }
  std::printf("\n");

  if (!grab_au_ms.empty())
    std::printf("  session / bare, these rounds: grab to unit %.2f (median %.1f / %.1f ms), CPU %.2f (%.2f / %.2f s/s, without the polling thread)%s\n",
                median(grab_au_ms) / median(bare.latency_ms), median(grab_au_ms), median(bare.latency_ms),
                rest_per_s / bare.cpu_s_per_s, rest_per_s, bare.cpu_s_per_s,
                row.height == 1080 ? " (goals <= 1.3 and <= 1.2)" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--draw") == 0) return draw();
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 5.0;
  spdlog::set_level(spdlog::level::warn);
  if (auto ok = capture::gst::init(); !ok) return fail(ok.error().message());
  g_object_new(grab_tracer_get_type(), nullptr);  // lives as long as the process
  std::printf("session_bench: per row the bare pipeline and the session in turns, on one Xvfb with a drawing process\n");
  for (const Row row : {Row{1280, 720}, Row{1920, 1080}}) {
    if (const int r = run_row(row, row.height == 720, seconds); r != 0) return r;
    std::fflush(stdout);
  }
  return 0;
}
