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
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/capture_rig.hpp"
#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/gst.hpp"
#include "capture-engine/scale.hpp"
#include "testing/command.hpp"

#if defined(TL_HAVE_SWSCALE)
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

using namespace bench::rig;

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

// Waits up to `wait` for the round's last measured access unit, then takes the round's figures.
void finish(Round& r, Outcome& o, std::chrono::seconds wait) {
  std::unique_lock l(r.m);
  r.cv.wait_for(l, wait, [&] { return static_cast<int>(r.outs.size()) >= r.warmup + r.measured; });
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
  RoundScope scope(r);
  auto road = open_ours(kKbps, kKeyint);
  if (!road) {
    o.error = road.error().message();
    return o;
  }
  auto& [source, enc] = *road;
  std::vector<std::optional<Clock::time_point>> pushed;  // the grab behind each pushed frame
  auto collect = [&](std::optional<capture::EncodedAu> au) {
    if (au) o.aus.push_back(std::move(au->data));
  };
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (static_cast<int>(pushed.size()) < kWarmup + kMeasured && Clock::now() < give_up) {
    auto f = source->next_frame(std::chrono::seconds(2));
    if (!f) {
      o.error = f.error().message();
      break;
    }
    if (!*f) continue;
    const capture::BgraFrame& frame = **f;
    pushed.push_back(grab_behind(r, frame));
    auto au = enc->encode(frame);
    if (!au) {
      o.error = au.error().message();
      break;
    }
    collect(std::move(*au));
    while (auto ready = enc->take_ready()) collect(std::move(ready));
  }
  finish(r, o, std::chrono::seconds(10));
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (o.aus.size() < pushed.size() && Clock::now() < until) {
    if (auto ready = enc->take_ready()) {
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
  return o;
}

Outcome run_bare() {
  Outcome o;
  Round r;
  r.warmup = kWarmup;
  r.measured = kMeasured;
  RoundScope scope(r);
  o.error = play_bare(r, o.aus, bare_launch(kKbps, kKeyint), kWarmup + kMeasured, std::chrono::seconds(10));
  if (!o.error.empty()) return o;
  finish(r, o, std::chrono::seconds(0));  // play_bare has waited already
  o.latency = bare_latencies(r, kWarmup, kMeasured);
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
  const auto path = write_stream(aus, "tl-capture-bench", side);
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
  std::printf("bare: %s\n", bare_launch(kKbps, kKeyint).c_str());
  DrawnScreen screen;
  if (!screen.start("  ")) return;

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
  screen.stop();
  if (all_ours.empty() || all_bare.empty()) return;
  std::printf("  all rounds: ours median %.2f ms, bare median %.2f ms: ours - bare = %+.2f ms per picture\n",
              median(all_ours), median(all_bare), median(all_ours) - median(all_bare));
  std::printf("              CPU ours %.2f ms, bare %.2f ms per picture: ours / bare = %.2f x\n", median(cpu_ours),
              median(cpu_bare), median(cpu_ours) / median(cpu_bare));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--draw") == 0) return run_drawer(11);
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
