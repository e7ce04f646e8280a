// The host's picture on its way from the viewer session to the page. Each session has a road of
// its own, made by `viewer_connect` before the connection attempt starts:
//   session events --> frame relay (a task) --> event pump --> pull queue --> `viewer_video_pull`
// The relay forwards every event to the pump and bounds the frames between itself and the pump;
// the pump hands each frame to `pump_video_frame`, which bounds what waits for the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/viewer/events.hpp"

namespace app {

struct AppState;

// The pump's end of one session's video road.
struct PumpVideo;

// One session's video road, as the connect command hands it out.
struct VideoRoad {
  // The session's event channel: the session sends, the relay reads.
  core::viewer::EventSender session_events;
  // The relay's channel to the pump: the pump reads every event here.
  core::viewer::EventSender pump_events;
  // The bytes of frames received by the session and not yet taken by the relay
  // (`core::viewer::ConnectOptions::frame_gate`).
  std::shared_ptr<std::atomic<std::uint64_t>> video_backlog;
  // What the pump's video branch needs; passed back to `pump_video_frame`.
  std::shared_ptr<PumpVideo> pump;
};

// Makes the road of session `session` (the attempt number) for the page's video token `token`,
// and starts its frame relay on `ex`. The relay ends when the session's event channel is closed
// and empty, or when the pump's channel is closed.
[[nodiscard]] VideoRoad open_video_road(AppState& state, boost::asio::any_io_executor ex, std::uint64_t session,
                                        std::uint32_t token);

// The pump's video branch: called for every frame of the session, in event order.
void pump_video_frame(AppState& state, PumpVideo& pump, core::viewer::event::VideoFrame frame);

}  // namespace app
