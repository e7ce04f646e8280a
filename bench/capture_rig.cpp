#include "bench/capture_rig.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "capture-engine/encode.hpp"

// Last: Xlib defines macros (Status, Bool ...) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

extern char** environ;

namespace bench::rig {
namespace {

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

std::mutex g_round_m;
Round* g_round = nullptr;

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
  if (r->measured > 0 && n == r->warmup) {
    r->cpu_from = cpu_ns();
    r->faults_from = minor_faults();
    r->wall_from = now;
  }
  if (r->measured > 0 && n == r->warmup + r->measured) {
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

GstFlowReturn on_bare_sample(GstAppSink* sink, gpointer user) {
  auto* aus = static_cast<Stream*>(user);
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_EOS;
  if (GstBuffer* b = gst_sample_get_buffer(s)) {
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      aus->emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
  }
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

}  // namespace

const char* factory_of(GstObject* element) {
  if (!element || !GST_IS_ELEMENT(element)) return "";
  GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(element));
  return f ? GST_OBJECT_NAME(f) : "";
}

bool carries_h264(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return false;
  const bool h264 =
      gst_caps_get_size(caps) > 0 && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
  gst_caps_unref(caps);
  return h264;
}

int run_drawer(unsigned seed, int width, int height, std::function<std::uint32_t(std::uint32_t)> stamp) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetGraphicsExposures(d, gc, False);
  std::mt19937 rng(seed);
  auto random_blocks = [&](int x0, int x1) {
    for (int y = kStrip; y < height; y += kStrip)
      for (int x = x0; x < x1; x += kStrip) {
        XSetForeground(d, gc, rng() & 0xFFFFFF);
        XFillRectangle(d, root, gc, x, y, kStrip, kStrip);
      }
  };
  random_blocks(0, width);
  const int strip_w = 2 * kCounterBits * kStrip;
  auto* pixels = static_cast<char*>(std::calloc(static_cast<std::size_t>(strip_w) * kStrip, 4));
  XImage* strip = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               pixels, static_cast<unsigned>(strip_w), kStrip, 32, 0);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t n = 0;; ++n) {
    XCopyArea(d, root, root, gc, kStrip, kStrip, width - kStrip, height - kStrip, 0, kStrip);
    random_blocks(width - kStrip, width);
    const std::uint32_t shown = stamp ? stamp(n) : n;
    for (int i = 0; i < 2 * kCounterBits; ++i) {
      const bool bit = ((shown >> (kCounterBits - 1 - (i % kCounterBits))) & 1) != (i >= kCounterBits);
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

RoundScope::RoundScope(Round& r) {
  std::lock_guard l(g_round_m);
  g_round = &r;
}

RoundScope::~RoundScope() {
  std::lock_guard l(g_round_m);
  g_round = nullptr;
}

std::optional<Clock::time_point> grab_behind(Round& r, const capture::BgraFrame& frame) {
  const auto number = read_number(frame.data.data(), frame.data.size(), frame.stride);
  std::lock_guard l(r.m);
  auto it = number ? r.grab_of.find(*number) : r.grab_of.end();
  return it == r.grab_of.end() ? std::nullopt : std::optional(it->second);
}

bool DrawnScreen::start(const char* indent) {
  try {
    x_.emplace(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  } catch (const std::exception& e) {
    std::printf("%sno Xvfb: %s\n", indent, e.what());
    return false;
  }
  char self[] = "/proc/self/exe";
  char draw[] = "--draw";
  char* const args[] = {self, draw, nullptr};
  if (posix_spawn(&drawer_, self, nullptr, nullptr, args, environ) != 0) {
    drawer_ = 0;
    std::printf("%scannot start the drawing process\n", indent);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  static const bool tracer = [] {
    g_object_new(bench_tracer_get_type(), nullptr);  // lives as long as the process
    return true;
  }();
  (void)tracer;
  return true;
}

void DrawnScreen::stop() {
  if (drawer_ > 0) {
    kill(drawer_, SIGTERM);
    waitpid(drawer_, nullptr, 0);
    drawer_ = 0;
  }
  x_.reset();
}

base::Result<OurRoad> open_ours(std::uint32_t kbps, std::uint32_t keyint) {
  auto source = capture::X11GstSource::create(false, 30);
  if (!source) return base::fail(std::move(source).error());
  capture::EncoderSettings s{kWidth, kHeight, 30, kbps, keyint, false};
  auto encoder = capture::GstEncoder::create(s);
  if (!encoder) return base::fail(std::move(encoder).error());
  return OurRoad{std::move(*source), std::move(*encoder)};
}

std::string bare_launch(std::uint32_t kbps, std::uint32_t keyint) {
  capture::EncoderSettings s{kWidth, kHeight, 30, kbps, keyint, false};
  capture::normalize_settings(s);
  const std::string ours = capture::encoder_launch_string(s);
  const auto from = ours.find("x264enc ");
  const auto to = ours.find(" ! ", from);
  return "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! " +
         ours.substr(from, to - from) + " ! appsink name=sink emit-signals=false sync=false max-buffers=8 drop=false";
}

std::string play_bare(Round& r, Stream& aus, const std::string& launch, int want, std::chrono::seconds wait) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &err);
  if (err) {
    std::string message = err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
    return message;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstAppSinkCallbacks cb{};
  cb.new_sample = &on_bare_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &aus, nullptr);
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_PLAYING);
  {
    std::unique_lock l(r.m);
    r.cv.wait_for(l, wait, [&] { return static_cast<int>(r.outs.size()) >= want; });
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return {};
}

std::vector<double> bare_latencies(Round& r, int warmup, int measured) {
  std::lock_guard l(r.m);
  std::vector<double> latency;
  for (std::size_t k = static_cast<std::size_t>(warmup);
       k < static_cast<std::size_t>(warmup + measured) && k < r.outs.size() && k < r.grabs.size(); ++k)
    latency.push_back(Ms(r.outs[k] - r.grabs[k]).count());
  return latency;
}

std::filesystem::path write_stream(const Stream& aus, const std::string& name, const char* side) {
  const auto path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + "-" + side + ".h264");
  std::ofstream out(path, std::ios::binary);
  for (const auto& au : aus) out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  return path;
}

}  // namespace bench::rig
