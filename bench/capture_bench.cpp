// Prints, in one run:
//  1. Lanczos3 2560x1440 -> 1920x1080 on BGRA: our resizer against libswscale's lanczos on the
//     same picture (median of several runs, one thread each);
//  2. push-to-access-unit latency at 1080p: our encoder (appsrc ... x264enc ... appsink, from
//     `encode` to the access unit) against a bare "ximagesrc ! videoconvert ! x264enc ! appsink"
//     pipeline (from the captured buffer leaving ximagesrc to the access unit at the sink),
//     both fed the same screen of an Xvfb started here.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/gst.hpp"
#include "capture-engine/scale.hpp"
#include "testing/xvfb.hpp"

#if defined(TL_HAVE_SWSCALE)
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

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

// --- Encoder latency ----------------------------------------------------------------------------

void bench_our_encoder(capture::CaptureSource& source, int frames) {
  capture::EncoderSettings s{1920, 1080, 30, 4000, 60, false};
  auto enc = capture::GstEncoder::create(s);
  if (!enc) {
    std::printf("  our encoder: %s\n", enc.error().message().c_str());
    return;
  }
  std::vector<double> lat;
  int i = 0;
  while (static_cast<int>(lat.size()) < frames && i < frames * 4) {
    auto f = source.next_frame(std::chrono::seconds(2));
    if (!f || !*f) continue;
    auto frame = std::move(**f);
    frame.pts = std::chrono::milliseconds(33 * i++);
    const auto t0 = Clock::now();
    auto r = (*enc)->encode(frame);
    if (!r) {
      std::printf("  encode failed: %s\n", r.error().message().c_str());
      return;
    }
    std::optional<capture::EncodedAu> au = std::move(*r);
    while (!au && Clock::now() - t0 < std::chrono::seconds(2)) {
      au = (*enc)->take_ready();
      if (!au) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (au) lat.push_back(Ms(Clock::now() - t0).count());
  }
  std::printf("  ours: appsrc ! videoconvert ! x264enc ! h264parse ! appsink\n");
  std::printf("        median %.2f ms, 90th percentile %.2f ms over %zu pictures\n", median(lat), percentile(lat, 0.9),
              lat.size());
}

struct BareTimes {
  std::mutex m;
  std::deque<Clock::time_point> pushed;  // nothing in the pipeline drops or reorders pictures
  std::vector<double> lat;
};

GstPadProbeReturn on_captured(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* t = static_cast<BareTimes*>(user);
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) {
    std::lock_guard l(t->m);
    (void)b;
    t->pushed.push_back(Clock::now());
  }
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_bare_sample(GstAppSink* sink, gpointer user) {
  auto* t = static_cast<BareTimes*>(user);
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_EOS;
  const auto now = Clock::now();
  {
    std::lock_guard l(t->m);
    if (!t->pushed.empty()) {
      t->lat.push_back(Ms(now - t->pushed.front()).count());
      t->pushed.pop_front();
    }
  }
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

void bench_bare_pipeline(int frames) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(
      "ximagesrc name=cap use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
      "x264enc name=enc speed-preset=ultrafast tune=zerolatency bitrate=4000 key-int-max=60 ! "
      "appsink name=sink emit-signals=false sync=false max-buffers=8 drop=false",
      &err);
  if (err) {
    std::printf("  bare pipeline: %s\n", err->message);
    g_error_free(err);
    return;
  }
  BareTimes times;
  GstElement* cap = gst_bin_get_by_name(GST_BIN(p), "cap");
  GstPad* pad = gst_element_get_static_pad(cap, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_captured, &times, nullptr);
  gst_object_unref(pad);
  gst_object_unref(cap);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstAppSinkCallbacks cb{};
  cb.new_sample = &on_bare_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &times, nullptr);
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_PLAYING);
  const auto end = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard l(times.m);
      if (static_cast<int>(times.lat.size()) >= frames) break;
    }
    if (Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  std::lock_guard l(times.m);
  std::printf("  bare: ximagesrc ! videoconvert ! x264enc ! appsink (captured buffer to access unit)\n");
  std::printf("        median %.2f ms, 90th percentile %.2f ms over %zu pictures\n", median(times.lat),
              percentile(times.lat, 0.9), times.lat.size());
}

void bench_encoder() {
  std::printf("push-to-access-unit latency, 1920x1080, x264 ultrafast/zerolatency at 4000 kbit/s:\n");
  std::optional<tl_test::Xvfb> x;
  try {
    x.emplace("1920x1080x24");
  } catch (const std::exception& e) {
    std::printf("  no Xvfb: %s\n", e.what());
    return;
  }
  // A busy picture: a plaid over the whole root window.
  x->run("xsetroot -mod 5 3 -fg '#3366cc' -bg '#ffcc00'");
  constexpr int frames = 120;
  {
    auto source = capture::X11GstSource::create(false, 30);
    if (!source) {
      std::printf("  capture: %s\n", source.error().message().c_str());
      return;
    }
    bench_our_encoder(**source, frames);
  }
  bench_bare_pipeline(frames);
}

}  // namespace

int main() {
  if (auto st = capture::gst::init(); !st) {
    std::printf("%s\n", st.error().message().c_str());
    return 1;
  }
  bench_scale();
  std::printf("\n");
  bench_encoder();
  return 0;
}
