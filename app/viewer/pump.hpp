// The event pump of one viewer session: takes the session's events in order (after the frame
// relay), keeps the application's records of the session (recent devices, the history entry,
// its transfers, the connect report) and sends each event on to the page that started the
// session, as one page event (app/viewer/page_events.hpp). Frames go down the video road.
//
// The pump ends after "closed", the session's last event, or at once, without any of the end's
// steps, when the event channel closes without it. Beside it: the chat lines the page sends to
// the host of its session, and the keyframe request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/program/dispatch.hpp"
#include "app/shell/call.hpp"
#include "app/viewer/session_counts.hpp"
#include "base/runtime.hpp"
#include "core/viewer/events.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;
struct PumpVideo;

// What `viewer_connect` hands the pump of one session.
struct ViewerPumpStart {
  shell::Application* app = nullptr;
  std::shared_ptr<AppState> state;
  // The page's channel of the session's page events.
  shell::Channel page{nullptr, 0};
  // The relay's channel to the pump, and the pump's end of the video road.
  core::viewer::EventSender events;
  std::shared_ptr<PumpVideo> video;
  // The session's own counts, read for its history entry at its end.
  std::shared_ptr<SessionCounts> counts;
  std::uint64_t host_id = 0;
  std::uint64_t session = 0;  // the attempt's number
  std::uint32_t token = 0;    // the page's video token, which also names the session's chat
  // Kept as the device's saved password once the host has greeted.
  std::optional<std::string> remember_password;
};

// The pump of one session (a task on the shared runtime).
base::Task<> run_viewer_pump(ViewerPumpStart start);

// One chat line from the page to the host of the session `token`: trimmed; nothing is sent when
// nothing is left, or when `token` is not the running session's.
void viewer_chat(AppState& state, std::uint32_t token, std::string_view text);

// Asks the running session's host for a keyframe (sent also while the session is held,
// dropped when its queue is full). Returns whether a session was running.
bool request_keyframe(AppState& state);

// The row of `viewer_chat` {token, text}.
[[nodiscard]] std::span<const dispatch::Command> chat_commands();

}  // namespace app
