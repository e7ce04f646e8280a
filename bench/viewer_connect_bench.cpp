// Connect to first picture on loopback: the time from viewer::connect (by device ID, with the
// password) to the session's first ViewerEvent::VideoFrame, against the host core with its full
// session kit, rendezvous-lab on 127.0.0.1 and a private Xvfb. Beside it, the time to the
// handle (the host's Accepted), so that the share of the picture road shows. Each round checks
// that the first frame is a keyframe announced by a VideoConfig of the screen's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/rounds.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace event = core::viewer::event;

using bench::median;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  spdlog::set_level(spdlog::level::warn);
  tl_test::Xvfb xvfb{"1280x720x24"};
  (void)xvfb.run("xsetroot -solid '#3060c0'");
  live_test::LiveHost host("bench-password");
  const auto viewer_key = proto::SigningKey::generate();
  std::vector<double> to_frame, to_handle;
  for (int i = 0; i < rounds; ++i) {
    core::viewer::EventSender events;
    auto o = host.options(viewer_key);
    o.password = "bench-password";
    o.host_audio = false;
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
    if (!config || !frame || !frame->key || config->width != 1280 || config->height != 720) {
      std::fprintf(stderr, "round %d: no keyframe of 1280x720 after the configuration\n", i);
      return 1;
    }
    r->close();
    (void)live_test::next_event<event::Closed>(events, 30s);
    (void)host.next<core::host::HostEvent::SessionEnded>(30s);
  }
  std::printf("viewer::connect to the first VideoFrame on loopback (1280x720, %d rounds): median %.1f ms, best %.1f ms\n",
              rounds, median(to_frame), *std::min_element(to_frame.begin(), to_frame.end()));
  std::printf("  of which to the handle (host's Accepted): median %.1f ms; picture road %.1f ms\n", median(to_handle),
              median(to_frame) - median(to_handle));
  return 0;
}
