// The host's status for the pages: the view state of one host event pump (`HostScreen`), which
// decides what the pages see while server-side changes and a session overlap, the command
// `host_info` and `online_id`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/host/host_state.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// Records a chat line of the host's session, keeping the newest 200.
void push_chat(AppState& state, ChatLine line);

// The page event that carries every new status.
inline constexpr const char* host_status_event = "host-status";

// A session as the pages see it: the viewer's label and its start in milliseconds.
struct ShownSession {
  std::string viewer;
  std::uint64_t since = 0;
};

// What one pump shows: the last server-side status (connecting, online or offline), the ID of
// the last online status and the session, if one runs. A session hides the server-side status
// without forgetting it.
class HostScreen {
public:
  // A new server-side status; the status to show.
  HostStatus server(HostStatus status);
  // A session begins (or ends, with none); the status to show.
  HostStatus session(std::optional<ShownSession> session);

private:
  [[nodiscard]] HostStatus shown() const;
  std::string id_;
  std::optional<ShownSession> session_;
  HostStatus server_;
};

// Stores `status` as the last one shown and sends it to the pages.
void show_status(shell::Application& app, AppState& state, const HostStatus& status);

// {"id", "status", "unattended", "unsupported", "requests"}: the running host's ID (formatted, ""
// without one), the last status shown, whether an unattended password is set, why this desktop
// cannot be shared (or null), and the connection requests that wait for the local user's answer,
// oldest first, each as "host-request" carried it but with the seconds left to answer it.
[[nodiscard]] nlohmann::ordered_json host_info(AppState& state);

// A request of the running host that waits for the local user's answer, as the pages were told
// of it (a page that starts later learns of it from host_info); forgotten once it is answered or
// closed.
void note_waiting_request(AppState& state, nlohmann::ordered_json payload);
void forget_waiting_request(AppState& state, std::uint64_t request_id);

// The device ID while the status shown is "online"; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> online_id(AppState& state);

// "{viewer ID formatted} · {name}".
[[nodiscard]] std::string viewer_label(std::uint64_t viewer_id, const std::string& name);

}  // namespace app
