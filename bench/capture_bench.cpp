// Prints, in one run:
//  1. Lanczos3 2560x1440 -> 1920x1080 on BGRA: our resizer against libswscale's lanczos on the
//     same picture (median of several runs, one thread each);
//  2. capture-to-access-unit latency and CPU time at 1080p: our capture source feeding our
//     encoder (ximagesrc ... appsink -> X11GstSource::next_frame -> GstEncoder::encode ... h264
//     appsink) against a bare "ximagesrc ! videoconvert ! x264enc ! appsink" pipeline (its
//     x264enc set up as ours), both timed the same way: from the moment ximagesrc pushes the
//     grabbed picture to the moment the access unit reaches the appsink. The two sides take
//     turns in rounds on one Xvfb whose screen a drawing process (this program run with --draw)
//     scrolls and repaints 60 times a second, and each round's stream is decoded with ffmpeg.
//
// The timing points are GStreamer tracer hooks, process-wide, so they see our pipelines without
// reaching into them. Each picture drawn carries its number in a strip at the top of the
// screen; the number read from a grabbed picture ties the frame our source hands out to the
// grab it came from (the bare pipeline drops nothing, so its grabs and access units pair up in
// order).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/gst.hpp"
#include "capture-engine/scale.hpp"
#include "testing/xvfb.hpp"
#include "testing/command.hpp"

#if defined(TL_HAVE_SWSCALE)
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

// Last: Xlib defines macros (Status, Bool ...) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * (v.size() - 1))];
}

std::vector<std::uint8_t> test_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        px[(std::size_t{y} * w + x) * 4 + c] = static_cast<std::uint8_t>(
            128 + 90 * std::sin(0.013 * (c + 1) * x + 0.021 * y) + static_cast<int>(rng() % 31) - 15);
  return px;
}

void bench_scale() {
  constexpr std::uint32_t sw = 2560, sh = 1440, dw = 1920, dh = 1080;
  const auto src = test_picture(sw, sh);
  std::vector<std::uint8_t> dst(std::size_t{dw} * dh * 4);
  constexpr int runs = 15;

  auto time_kernel = [&](capture::scale::Kernel k) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto st = capture::scale::resize_lanczos3(src.data(), sw, sh, dst.data(), dw, dh, k);
      t.push_back(Ms(Clock::now() - t0).count());
      if (!st) std::printf("resize failed: %s\n", st.error().message().c_str());
    }
    return median(t);
  };
  using capture::scale::Kernel;
  const std::pair<const char*, Kernel> kernels[] = {
      {"portable", Kernel::portable}, {"sse2", Kernel::sse2}, {"avx2", Kernel::avx2}};
  std::vector<std::pair<const char*, double>> per_kernel;
  for (const auto& [name, k] : kernels) {
    if (capture::scale::kernel_available(k)) per_kernel.emplace_back(name, time_kernel(k));
  }
  std::vector<double> ours{time_kernel(Kernel::best)};
  // Through the public call as the capture loop uses it (includes the output allocation).
  std::vector<double> ours_frame;
  for (int i = 0; i < runs; ++i) {
    capture::BgraFrame f{src, std::chrono::nanoseconds(0), sw * 4, sw, sh};
    const auto t0 = Clock::now();
    auto r = capture::scale::scale_bgra(std::move(f), dw, dh);
    ours_frame.push_back(Ms(Clock::now() - t0).count());
  }
  std::printf("lanczos3 2560x1440 -> 1920x1080 BGRA, median of %d runs, one thread:\n", runs);
  for (const auto& [name, ms] : per_kernel) std::printf("  ours, %-8s kernel           %8.2f ms\n", name, ms);
  std::printf("  ours (resize_lanczos3, best)  %8.2f ms\n", median(ours));
  std::printf("  ours (scale_bgra)             %8.2f ms\n", median(ours_frame));

#if defined(TL_HAVE_SWSCALE)
  SwsContext* ctx = sws_getContext(static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_BGRA, static_cast<int>(dw),
                                   static_cast<int>(dh), AV_PIX_FMT_BGRA, SWS_LANCZOS, nullptr, nullptr, nullptr);
  if (!ctx) {
    std::printf("  libswscale: no context\n");
    return;
  }
  std::vector<std::uint8_t> ref(dst.size());
  const std::uint8_t* in_planes[4] = {src.data(), nullptr, nullptr, nullptr};
  const int in_strides[4] = {static_cast<int>(sw * 4), 0, 0, 0};
  std::uint8_t* out_planes[4] = {ref.data(), nullptr, nullptr, nullptr};
  const int out_strides[4] = {static_cast<int>(dw * 4), 0, 0, 0};
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    sws_scale(ctx, in_planes, in_strides, 0, static_cast<int>(sh), out_planes, out_strides);
    theirs.push_back(Ms(Clock::now() - t0).count());
  }
  sws_freeContext(ctx);
  double diff = 0;
  int worst = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const int d = std::abs(int(ref[i]) - int(dst[i]));
    diff += d;
    worst = std::max(worst, d);
  }
  std::printf("  libswscale SWS_LANCZOS        %8.2f ms\n", median(theirs));
  std::printf("  ratio (swscale / ours)        %8.2f x\n", median(theirs) / median(ours));
  std::printf("  mean |difference| %.3f, largest %d (of 255)\n", diff / static_cast<double>(ref.size()), worst);
#else
  std::printf("  libswscale not found at build time: no reference figure\n");
#endif
}

// --- Moving content --------------------------------------------------------------------------

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStrip = 16;      // height of the numbered strip at the top; also the block size
constexpr int kCounterBits = 32;

// Draws on the root window 60 times a second until killed: the picture below the strip scrolls
// left by one block and a new column of random blocks comes in at the right; then the strip
// (the picture's number in 32 blocks, white for 1, followed by its complement) is put in one
// request, so a grab sees a whole number or the previous one.
int run_drawer() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetGraphicsExposures(d, gc, False);
  std::mt19937 rng(11);
  auto random_blocks = [&](int x0, int x1) {
    for (int y = kStrip; y < kHeight; y += kStrip)
      for (int x = x0; x < x1; x += kStrip) {
        XSetForeground(d, gc, rng() & 0xFFFFFF);
        XFillRectangle(d, root, gc, x, y, kStrip, kStrip);
      }
  };
  random_blocks(0, kWidth);
  const int strip_w = 2 * kCounterBits * kStrip;
  auto* pixels = static_cast<char*>(std::calloc(static_cast<std::size_t>(strip_w) * kStrip, 4));
  XImage* strip = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               pixels, static_cast<unsigned>(strip_w), kStrip, 32, 0);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t n = 0;; ++n) {
    XCopyArea(d, root, root, gc, kStrip, kStrip, kWidth - kStrip, kHeight - kStrip, 0, kStrip);
    random_blocks(kWidth - kStrip, kWidth);
    for (int i = 0; i < 2 * kCounterBits; ++i) {
      const bool bit = ((n >> (kCounterBits - 1 - (i % kCounterBits))) & 1) != (i >= kCounterBits);
      for (int y = 0; y < kStrip; ++y)
        for (int x = 0; x < kStrip; ++x) XPutPixel(strip, i * kStrip + x, y, bit ? 0xFFFFFF : 0);
    }
    XPutImage(d, root, gc, strip, 0, 0, 0, 0, static_cast<unsigned>(strip_w), kStrip);
    XSync(d, False);
    next.tv_nsec += 1'000'000'000 / 60;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// The number in the strip of a BGRx or BGRA picture; nothing when the strip is torn or absent.
std::optional<std::uint32_t> read_number(const std::uint8_t* pixels, std::size_t size, std::size_t stride) {
  const std::size_t y = kStrip / 2;
  if (size < (y + 1) * stride || stride < std::size_t{2} * kCounterBits * kStrip * 4) return std::nullopt;
  auto bit = [&](int i) { return pixels[y * stride + static_cast<std::size_t>(i * kStrip + kStrip / 2) * 4 + 1] > 127; };
  std::uint32_t n = 0;
  for (int i = 0; i < kCounterBits; ++i) {
    if (bit(i) == bit(i + kCounterBits)) return std::nullopt;
    n = (n << 1) | (bit(i) ? 1u : 0u);
  }
  return n;
}

// --- Timing points --------------------------------------------------------------------------

std::int64_t cpu_ns() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<std::int64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
          u.ru_stime.tv_usec) *
         1000;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// What the tracer hooks see during one round.
struct Round {
  std::mutex m;
  std::condition_variable cv;
  int warmup = 0;  // access units before the measured stretch
  int measured = 0;
  std::vector<Clock::time_point> grabs;                    // every picture ximagesrc pushed
  std::unordered_map<std::uint32_t, Clock::time_point> grab_of;  // picture number -> first grab showing it
  int repeated = 0;                                        // grabs that showed an already seen number
  std::vector<Clock::time_point> outs;                     // every access unit reaching an appsink
  std::int64_t cpu_from = 0, cpu_to = 0;
  long faults_from = 0, faults_to = 0;
  Clock::time_point wall_from, wall_to;
};

std::mutex g_round_m;
Round* g_round = nullptr;

const char* factory_of(GstObject* element) {
  if (!element || !GST_IS_ELEMENT(element)) return "";
  GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(element));
  return f ? GST_OBJECT_NAME(f) : "";
}

bool carries_h264(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return false;
  const bool h264 = gst_caps_get_size(caps) > 0 &&
                    gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
  gst_caps_unref(caps);
  return h264;
}

void on_push(GstTracer*, guint64, GstPad* pad, GstBuffer* buffer) {
  const auto now = Clock::now();
  std::lock_guard gl(g_round_m);
  Round* r = g_round;
  if (!r) return;
  GstObject* parent = GST_OBJECT_PARENT(pad);
  if (std::strcmp(factory_of(parent), "ximagesrc") == 0) {
    std::optional<std::uint32_t> number;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      number = read_number(map.data, map.size, map.size / kHeight);
      gst_buffer_unmap(buffer, &map);
    }
    std::lock_guard l(r->m);
    r->grabs.push_back(now);
    if (number) {
      if (!r->grab_of.try_emplace(*number, now).second) ++r->repeated;
    }
    return;
  }
  GstPad* peer = gst_pad_get_peer(pad);
  if (!peer) return;
  const bool to_appsink = std::strcmp(factory_of(GST_OBJECT_PARENT(peer)), "appsink") == 0;
  gst_object_unref(peer);
  if (!to_appsink || !carries_h264(pad)) return;
  std::lock_guard l(r->m);
  r->outs.push_back(now);
  const int n = static_cast<int>(r->outs.size());
  if (n == r->warmup) {
    r->cpu_from = cpu_ns();
    r->faults_from = minor_faults();
    r->wall_from = now;
  }
  if (n == r->warmup + r->measured) {
    r->cpu_to = cpu_ns();
    r->faults_to = minor_faults();
    r->wall_to = now;
  }
  r->cv.notify_all();
}

struct BenchTracer {
  GstTracer parent;
};
struct BenchTracerClass {
  GstTracerClass parent_class;
};
G_DEFINE_TYPE(BenchTracer, bench_tracer, GST_TYPE_TRACER)
void bench_tracer_class_init(BenchTracerClass*) {}
void bench_tracer_init(BenchTracer* self) {
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-pre", G_CALLBACK(&on_push));
}

// --- The two sides --------------------------------------------------------------------------

struct Outcome {
  std::vector<double> latency;  // ms per measured picture
  double cpu_ms_per_frame = 0;
  double faults_per_frame = 0;
  double fps = 0;
  int unmatched = 0;  // our frames whose grab could not be told
  int repeated = 0;
  std::vector<std::vector<std::uint8_t>> aus;
  std::string error;
};

constexpr int kWarmup = 20;
constexpr int kMeasured = 150;
constexpr std::uint32_t kKbps = 4000;
constexpr std::uint32_t kKeyint = 60;

void finish(Round& r, Outcome& o) {
  std::unique_lock l(r.m);
  r.cv.wait_for(l, std::chrono::seconds(10), [&] { return static_cast<int>(r.outs.size()) >= r.warmup + r.measured; });
  if (static_cast<int>(r.outs.size()) < r.warmup + r.measured) {
    o.error = "not enough access units";
    return;
  }
  o.cpu_ms_per_frame = static_cast<double>(r.cpu_to - r.cpu_from) / 1e6 / r.measured;
  o.faults_per_frame = static_cast<double>(r.faults_to - r.faults_from) / r.measured;
  o.fps = r.measured / std::chrono::duration<double>(r.wall_to - r.wall_from).count();
  o.repeated = r.repeated;
}

Outcome run_ours() {
  Outcome o;
  Round r;
  r.warmup = kWarmup;
  r.measured = kMeasured;
  {
    std::lock_guard l(g_round_m);
    g_round = &r;
  }
  {
    auto source = capture::X11GstSource::create(false, 30);
    capture::EncoderSettings s{kWidth, kHeight, 30, kKbps, kKeyint, false};
    auto enc = capture::GstEncoder::create(s);
    if (!source || !enc) {
      o.error = !source ? source.error().message() : enc.error().message();
    } else {
      std::vector<std::optional<Clock::time_point>> pushed;  // the grab behind each pushed frame
      auto collect = [&](std::optional<capture::EncodedAu> au) {
        if (au) o.aus.push_back(std::move(au->data));
      };
      const auto give_up = Clock::now() + std::chrono::seconds(30);
      while (static_cast<int>(pushed.size()) < kWarmup + kMeasured && Clock::now() < give_up) {
        auto f = (*source)->next_frame(std::chrono::seconds(2));
        if (!f) {
          o.error = f.error().message();
          break;
        }
        if (!*f) continue;
        const capture::BgraFrame& frame = **f;
        const auto number = read_number(frame.data.data(), frame.data.size(), frame.stride);
        {
          std::lock_guard l(r.m);
          auto it = number ? r.grab_of.find(*number) : r.grab_of.end();
          pushed.push_back(it == r.grab_of.end() ? std::nullopt : std::optional(it->second));
        }
        auto au = (*enc)->encode(frame);
        if (!au) {
          o.error = au.error().message();
          break;
        }
        collect(std::move(*au));
        while (auto ready = (*enc)->take_ready()) collect(std::move(ready));
      }
      finish(r, o);
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (o.aus.size() < pushed.size() && Clock::now() < until) {
        if (auto ready = (*enc)->take_ready()) {
          collect(std::move(ready));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      std::lock_guard l(r.m);
      for (int k = kWarmup; k < kWarmup + kMeasured && k < static_cast<int>(r.outs.size()) &&
                             k < static_cast<int>(pushed.size());
           ++k) {
        if (!pushed[k]) {
          ++o.unmatched;
          continue;
        }
        o.latency.push_back(Ms(r.outs[k] - *pushed[k]).count());
      }
    }
  }
  std::lock_guard l(g_round_m);
  g_round = nullptr;
  return o;
}

GstFlowReturn on_bare_sample(GstAppSink* sink, gpointer user) {
  auto* o = static_cast<Outcome*>(user);
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_EOS;
  if (GstBuffer* b = gst_sample_get_buffer(s)) {
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      o->aus.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
  }
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

// The same x264enc with the same settings as ours (byte-stream output too, which costs nothing
// and lets the stream be checked as a file), so that only what is around it differs.
std::string bare_launch() {
  capture::EncoderSettings s{kWidth, kHeight, 30, kKbps, kKeyint, false};
  capture::normalize_settings(s);
  const std::string ours = capture::encoder_launch_string(s);
  const auto from = ours.find("x264enc ");
  const auto to = ours.find(" ! ", from);
  return "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! " +
         ours.substr(from, to - from) + " ! appsink name=sink emit-signals=false sync=false max-buffers=8 drop=false";
}

Outcome run_bare() {
  Outcome o;
  Round r;
  r.warmup = kWarmup;
  r.measured = kMeasured;
  {
    std::lock_guard l(g_round_m);
    g_round = &r;
  }
  const std::string launch = bare_launch();
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &err);
  if (err) {
    o.error = err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
  } else {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = &on_bare_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &o, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(p, GST_STATE_PLAYING);
    finish(r, o);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    std::lock_guard l(r.m);
    // Nothing in this pipeline drops or reorders pictures: grab k became access unit k.
    for (int k = kWarmup; k < kWarmup + kMeasured && k < static_cast<int>(r.outs.size()); ++k)
      o.latency.push_back(Ms(r.outs[k] - r.grabs[k]).count());
  }
  std::lock_guard l(g_round_m);
  g_round = nullptr;
  return o;
}

// --- Checking a stream ----------------------------------------------------------------------

std::string run_command(const std::string& command) { return tl_test::output_of(command); }

// Access units, keyframes and what ffmpeg makes of the stream.
std::string check_stream(const std::vector<std::vector<std::uint8_t>>& aus, const char* side) {
  std::size_t first_key = 0, largest_key = 0, keys = 0, other_bytes = 0, others = 0;
  for (const auto& au : aus) {
    if (capture::is_keyframe(au)) {
      if (keys++ == 0) first_key = au.size();
      largest_key = std::max(largest_key, au.size());
    } else {
      other_bytes += au.size();
      ++others;
    }
  }
  const auto path = std::filesystem::temp_directory_path() /
                    ("tl-capture-bench-" + std::to_string(getpid()) + "-" + side + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& au : aus) out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  }
  std::string decoded = run_command("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 '" + path.string() + "' 2>/dev/null");
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == ',')) decoded.pop_back();
  const std::string errors = run_command("ffmpeg -v error -nostdin -i '" + path.string() + "' -f null - 2>&1");
  std::filesystem::remove(path);
  char line[400];
  std::snprintf(line, sizeof line,
                "%zu AUs, ffmpeg decoded %s frames, %s; keyframes %zu: first %.1f KB, largest %.1f KB; "
                "other AUs %.1f KB on average",
                aus.size(), decoded.empty() ? "no" : decoded.c_str(),
                errors.empty() ? "no decode errors" : ("DECODE ERRORS: " + errors.substr(0, 120)).c_str(), keys,
                first_key / 1000.0, largest_key / 1000.0, others ? other_bytes / 1000.0 / others : 0.0);
  return line;
}

void bench_encoder(int rounds) {
  std::printf("capture to access unit, %dx%d, x264 ultrafast/zerolatency at %u kbit/s, 30 pictures/s,\n", kWidth,
              kHeight, kKbps);
  std::printf("scrolling content, %d measured pictures per round after %d warm-up ones;\n", kMeasured, kWarmup);
  std::printf("bare: %s\n", bare_launch().c_str());
  std::optional<tl_test::Xvfb> x;
  try {
    x.emplace(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  } catch (const std::exception& e) {
    std::printf("  no Xvfb: %s\n", e.what());
    return;
  }
  const pid_t drawer = fork();
  if (drawer == 0) {
    execl("/proc/self/exe", "capture_bench", "--draw", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  g_object_new(bench_tracer_get_type(), nullptr);  // lives as long as the process

  std::vector<double> all_ours, all_bare, cpu_ours, cpu_bare;
  for (int round = 1; round <= rounds; ++round) {
    for (const bool ours : {true, false}) {
      Outcome o = ours ? run_ours() : run_bare();
      const char* side = ours ? "ours" : "bare";
      if (!o.error.empty()) {
        std::printf("  round %d %s: %s\n", round, side, o.error.c_str());
        continue;
      }
      std::printf("  round %d %s: median %6.2f ms, p90 %6.2f ms; CPU %5.2f ms/picture; %5.0f minor faults/picture; "
                  "%.1f pictures/s%s\n",
                  round, side, median(o.latency), percentile(o.latency, 0.9), o.cpu_ms_per_frame, o.faults_per_frame,
                  o.fps, o.unmatched ? (" (" + std::to_string(o.unmatched) + " not matched to a grab)").c_str() : "");
      std::printf("           %s\n", check_stream(o.aus, side).c_str());
      (ours ? all_ours : all_bare).insert((ours ? all_ours : all_bare).end(), o.latency.begin(), o.latency.end());
      (ours ? cpu_ours : cpu_bare).push_back(o.cpu_ms_per_frame);
    }
  }
  kill(drawer, SIGTERM);
  waitpid(drawer, nullptr, 0);
  if (all_ours.empty() || all_bare.empty()) return;
  std::printf("  all rounds: ours median %.2f ms, bare median %.2f ms: ours - bare = %+.2f ms per picture\n",
              median(all_ours), median(all_bare), median(all_ours) - median(all_bare));
  std::printf("              CPU ours %.2f ms, bare %.2f ms per picture: ours / bare = %.2f x\n", median(cpu_ours),
              median(cpu_bare), median(cpu_ours) / median(cpu_bare));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--draw") == 0) return run_drawer();
  const bool encoder_only = argc > 1 && std::strcmp(argv[1], "--encoder") == 0;
  if (auto st = capture::gst::init(); !st) {
    std::printf("%s\n", st.error().message().c_str());
    return 1;
  }
  if (!encoder_only) {
    bench_scale();
    std::printf("\n");
  }
  bench_encoder(3);
  return 0;
}
