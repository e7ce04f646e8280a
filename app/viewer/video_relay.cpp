// Interim road: the relay forwards every event and the pump's branch drops frames.
#include "app/viewer/video_relay.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "base/runtime.hpp"

namespace app {

struct PumpVideo {};

namespace {

base::Task<> relay_events(core::viewer::EventSender in, core::viewer::EventSender out) {
  for (;;) {
    auto next = in.recv();
    auto event = co_await std::move(next);
    if (!event) break;
    if (!out.try_send(std::move(*event))) break;
  }
  out.close();
}

}  // namespace

VideoRoad open_video_road(AppState&, boost::asio::any_io_executor ex, std::uint64_t, std::uint32_t) {
  VideoRoad road;
  road.video_backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  road.pump = std::make_shared<PumpVideo>();
  base::spawn_logged(std::move(ex), relay_events(road.session_events, road.pump_events), "viewer frame relay");
  return road;
}

void pump_video_frame(AppState&, PumpVideo&, core::viewer::event::VideoFrame) {}

}  // namespace app
