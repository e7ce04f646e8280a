// Connect to first picture on loopback: the time from viewer::connect (by device ID, with the
// password, asking the viewer's default quality) to the session's first
// ViewerEvent::VideoFrame, against the host core with its full session kit, rendezvous-lab on
// 127.0.0.1 and a private Xvfb. Beside it, the time to the handle (the host's Accepted), so that
// the share of the picture road shows, and, in the same rounds, the bare pipeline's start to
// first unit: "ximagesrc ! videoconvert ! x264enc ! appsink" with the x264enc set up as the
// host's at the screen's size, timed from before it is made to the first access unit at its
// appsink. The ratio puts the whole connect against the handle plus that bare start. Each round
// checks that the first frame is a keyframe announced by a VideoConfig of the screen's size.
// Usage: viewer_connect_bench [rounds (40): medians of 10 moved by a tenth from run to run]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "bench/rounds.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/gst.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace event = core::viewer::event;

using bench::median;

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kFps = 30;
// What the viewer asks for: its default quality ("balanced"), as the viewer's page sends it.
constexpr std::uint32_t kAskedHeight = 1080;
constexpr std::uint32_t kKbps = 4500;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The bare pipeline: our x264enc, as the host sets it up for the screen, behind ximagesrc.
std::string bare_launch() {
  capture::EncoderSettings s{kWidth, kHeight, kFps, kKbps, 2 * kFps, false};
  capture::normalize_settings(s);
  const std::string ours = capture::encoder_launch_string(s);
  const auto from = ours.find("x264enc ");
  const auto to = ours.find(" ! ", from);
  return "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! " +
         ours.substr(from, to - from) + " ! appsink name=sink emit-signals=false sync=false max-buffers=8 drop=false";
}

// The first access unit's arrival, noted by the appsink's callback.
struct FirstUnit {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
};

GstFlowReturn on_bare_unit(GstAppSink* sink, gpointer user) {
  const auto now = Clock::now();
  auto* first = static_cast<FirstUnit*>(user);
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_EOS;
  gst_sample_unref(s);
  {
    std::lock_guard l(first->m);
    if (!first->at) first->at = now;
  }
  first->cv.notify_all();
  return GST_FLOW_OK;
}

// The bare pipeline's start to first access unit in ms, or the reason it gave none.
base::Result<double> bare_first_unit(const std::string& launch) {
  FirstUnit first;
  const auto t0 = Clock::now();
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &err);
  if (err) {
    const std::string message = err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
    return base::fail(base::Error(message));
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstAppSinkCallbacks cb{};
  cb.new_sample = &on_bare_unit;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &first, nullptr);
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_PLAYING);
  std::optional<Clock::time_point> at;
  {
    std::unique_lock l(first.m);
    first.cv.wait_for(l, 10s, [&] { return first.at.has_value(); });
    at = first.at;
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  if (!at) return base::fail(base::Error("the bare pipeline gave no access unit"));
  return std::chrono::duration<double, std::milli>(*at - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  spdlog::set_level(spdlog::level::warn);
  if (auto ok = capture::gst::init(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  tl_test::Xvfb xvfb{"1280x720x24"};
  (void)xvfb.run("xsetroot -solid '#3060c0'");
  live_test::LiveHost host("bench-password");
  const auto viewer_key = proto::SigningKey::generate();
  const std::string launch = bare_launch();
  std::vector<double> to_frame, to_handle, bare;
  for (int i = 0; i < rounds; ++i) {
    core::viewer::EventSender events;
    auto o = host.options(viewer_key);
    o.password = "bench-password";
    o.host_audio = false;
    o.stream = proto::StreamSettings{kAskedHeight, kFps, kKbps};
    const auto t0 = Clock::now();
    auto f = host.connect(events, std::move(o));
    if (f.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "round %d: connect did not finish\n", i);
      return 1;
    }
    auto r = f.get();
    if (!r) {
      std::fprintf(stderr, "round %d: %s\n", i, r.error().message().c_str());
      return 1;
    }
    to_handle.push_back(ms_since(t0));
    auto config = live_test::next_event<event::VideoConfig>(events, 30s);
    auto frame = live_test::next_event<event::VideoFrame>(events, 30s);
    to_frame.push_back(ms_since(t0));
    if (!config || !frame || !frame->key || config->width != kWidth || config->height != kHeight) {
      std::fprintf(stderr, "round %d: no keyframe of 1280x720 after the configuration\n", i);
      return 1;
    }
    r->close();
    (void)live_test::next_event<event::Closed>(events, 30s);
    (void)host.next<core::host::HostEvent::SessionEnded>(30s);
    auto b = bare_first_unit(launch);
    if (!b) {
      std::fprintf(stderr, "round %d: %s\n", i, b.error().message().c_str());
      return 1;
    }
    bare.push_back(*b);
  }
  std::printf("viewer::connect to the first VideoFrame on loopback (1280x720, %d rounds): median %.1f ms, best %.1f ms\n",
              rounds, median(to_frame), *std::min_element(to_frame.begin(), to_frame.end()));
  std::printf("  of which to the handle (host's Accepted): median %.1f ms; picture road %.1f ms\n", median(to_handle),
              median(to_frame) - median(to_handle));
  std::printf("  bare pipeline, start to first access unit, same rounds: median %.1f ms, best %.1f ms (%s)\n",
              median(bare), *std::min_element(bare.begin(), bare.end()), launch.c_str());
  std::printf("  connect to first picture / (to the handle + bare start to first unit), this run: %.2f (goal <= 1.0)\n",
              median(to_frame) / (median(to_handle) + median(bare)));
  return 0;
}
