// The host event pump: one task per host start that turns the host core's events, in order,
// into the status shown, page events, the ringing of requests, the session's history entry and
// the windows on the host's screen. It ends when its channel closes or, dropping that event, at
// the first event after a newer start (or shut-down) changed the host generation.
#pragma once

#include <cstdint>

#include "base/asio.hpp"
#include "core/host/events.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// Page events of the pump.
inline constexpr const char* host_request_event = "host-request";
inline constexpr const char* host_request_closed_event = "host-request-closed";

// The pump of the start numbered `generation`.
base::Task<> host_pump(shell::Application& app, core::host::EventSender events, std::uint64_t generation);

// Silences the request's ringing, if it rings.
void stop_ringing(AppState& state, std::uint64_t request_id);
// Shows, unminimises and focuses the main window and asks for the user's attention to it.
void bring_to_front(shell::Application& app, AppState& state);
// Minimises the main window, unless a viewer session runs here.
void step_aside(shell::Application& app, AppState& state);

}  // namespace app
