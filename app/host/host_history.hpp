// The history entry of the host's session: opened when a session starts, given the viewer's
// recording and analysis switches while it runs, closed with the session's totals.
#pragma once

#include <cstdint>
#include <string>

#include "core/host/events.hpp"
#include "proto/session_records.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// Opens the entry of a session that starts now; it becomes `AppState::host_entry`.
void open_host_entry(shell::Application& app, AppState& state, std::uint64_t viewer_id, const std::string& name,
                     const proto::Permissions& permissions, bool unattended);
// Adds the event `kind` ("recording" or "ai") with {"on": on} to the open entry, if any.
void host_entry_event(shell::Application& app, AppState& state, const char* kind, bool on);
// Closes the open entry, if any, with the end reason and the totals, and starts the history's
// sharing. Whether there was one.
bool close_host_entry(shell::Application& app, AppState& state, const std::string& reason,
                      const core::host::SessionSummary& summary);

}  // namespace app
