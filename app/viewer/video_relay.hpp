// The host's picture on its way from the viewer session to the page. Each session has a road of
// its own, made by `viewer_connect` before the connection attempt starts:
//   session events --> frame relay (a task) --> event pump --> pull queue --> `viewer_video_pull`
// The relay forwards every event to the pump and bounds the frames between itself and the pump;
// the pump hands each frame to `pump_video_frame`, which bounds what waits for the page. Each
// stage, at its bound, drops frames up to the next keyframe and asks the host for one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/viewer/video_out.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/viewer/events.hpp"

namespace app {

struct AppState;

// The bounds of the road.
inline constexpr std::uint64_t relay_max_frames = 60;             // between relay and pump
inline constexpr std::uint64_t relay_max_bytes = 64ull << 20;     // between relay and pump
// The pump queues no frame behind more: as many as the pull queue holds, so that frames held up
// behind a large keyframe are not dropped.
inline constexpr std::uint64_t pump_max_in_flight = 64;
inline constexpr std::uint64_t pull_max_bytes = 32ull << 20;      // waiting in the pull queue
// pull_max_records (video_out.hpp): the records waiting in the pull queue.
inline constexpr std::chrono::milliseconds key_ask_spacing{500};  // between two keyframe asks
inline constexpr std::chrono::seconds pull_idle{5};               // a pull's longest wait

// The keyframe-ask limiter of one session: at most one ask each 500 ms.
class KeyAsk {
public:
  explicit KeyAsk(const base::Clock& clock) : clock_(&clock), start_(clock.now()) {}
  // Whether a keyframe may be asked now; if so the ask is recorded. Of two callers at the same
  // moment, one gets true.
  [[nodiscard]] bool due();

private:
  const base::Clock* clock_;
  base::Clock::Mono start_;
  // Milliseconds since `start_` plus one of the last ask; 0: none yet.
  std::atomic<std::uint64_t> last_ms_{0};
};

// What the relay and the pump of one session share.
struct VideoFlight {
  VideoFlight(std::uint64_t s, const base::Clock& clock) : session(s), key_ask(clock) {}
  // The session's number: it is the current session while `AppState::connect_attempt` holds it.
  const std::uint64_t session;
  // Frames forwarded by the relay and not yet taken by the pump, and their data's length.
  std::atomic<std::uint64_t> frames_in_flight{0};
  std::atomic<std::uint64_t> bytes_in_flight{0};
  KeyAsk key_ask;
};

// The pump's end of one session's video road. The pull queue's sending end goes with it.
struct PumpVideo {
  PumpVideo(std::shared_ptr<VideoFlight> f, std::optional<base::Channel<PullRecord>> q,
            std::shared_ptr<std::atomic<std::uint64_t>> w)
      : flight(std::move(f)), feed(std::move(q)), waiting_bytes(std::move(w)) {}
  PumpVideo(const PumpVideo&) = delete;
  PumpVideo& operator=(const PumpVideo&) = delete;
  ~PumpVideo() {
    if (feed) feed->close();
  }

  std::shared_ptr<VideoFlight> flight;
  // None when the session's video output had gone before its road was made.
  std::optional<base::Channel<PullRecord>> feed;
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_bytes;
  // Set by a drop, cleared by the next keyframe queued.
  bool dropping = false;
  // The sequence number of the last record queued; the first record has 1.
  std::uint32_t seq = 0;
};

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
  // The counts between relay and pump, and the session's keyframe asks.
  std::shared_ptr<VideoFlight> flight;
};

// Makes the road of session `session` (the attempt number) for the page's video token `token`,
// and starts its frame relay on `ex`. The pull queue is the one of the video output made for
// the same session (`AppState::video_out`); when that has gone already, the pump's records are
// discarded. The relay ends when the session's event channel is closed and empty, or when the
// pump's channel is closed.
[[nodiscard]] VideoRoad open_video_road(AppState& state, boost::asio::any_io_executor ex, std::uint64_t session,
                                        std::uint32_t token);

// The pump's video branch: called for every frame of the session, in event order.
void pump_video_frame(AppState& state, PumpVideo& pump, core::viewer::event::VideoFrame frame);

// Asks the running session for a keyframe on behalf of the road `flight`: nothing when that
// session is no longer the current one or the last ask was less than 500 ms ago.
void ask_keyframe(AppState& state, VideoFlight& flight);

// Waits for the records of pull `seq` of the video output with token `token`, as the page's
// `viewer_video_pull` does: the records' answer (each preceded by its length as u32 LE), or
// "ended", "stale" or "idle".
[[nodiscard]] base::Task<base::Result<std::vector<std::uint8_t>>> pull_video_frames(AppState& state,
                                                                                     std::uint32_t token,
                                                                                     std::uint64_t seq);

// Applies `AppState::viewer_hold` to the running session, if any.
void apply_hold(AppState& state);

}  // namespace app
