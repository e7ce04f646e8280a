// The viewer side's share of the connection history: the entry of one viewer session, made at
// the host's first greeting and closed at the session's end, and the events added while the
// session runs. Every change is written to "history.json" and announced with
// "history-changed" (app/store/history_change.hpp); a failed write is logged only.
//
// `AppState::viewer_entry` names the entry of the running session; `outgoing_event` adds to
// that one, so an event reported after the session's end is dropped. "entry lock" is never held
// together with the history's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/session_records.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// Whole seconds of the state's wall clock since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t wall_seconds(const AppState& state);

// Permissions as a history detail: an object with its six flags, keys sorted.
[[nodiscard]] nlohmann::json permissions_detail(const proto::Permissions& perms);

// Makes the "outgoing" entry of the session with host `host_id`, greeted as `host_name` at
// `started`, with the session's latest `permissions` if any came before the greeting; it
// becomes the running session's entry and goes first in the history. Returns its id.
std::uint64_t create_viewer_entry(shell::Application& app, AppState& state, std::uint64_t host_id,
                                  std::string_view host_name, std::uint64_t started,
                                  const std::optional<proto::Permissions>& permissions);
// The session's permissions changed: kept in the entry, and added as a "permissions" event.
void record_viewer_permissions(shell::Application& app, AppState& state, std::uint64_t entry,
                               const proto::Permissions& permissions);
// A transfer finished: a "file" event, then the file in "files".
void record_viewer_file(shell::Application& app, AppState& state, std::uint64_t entry, const std::string& name,
                        std::uint64_t size, bool sent);
// The session ended with `reason`, with what it counted.
void close_viewer_entry(shell::Application& app, AppState& state, std::uint64_t entry, const std::string& reason,
                        std::uint64_t inputs, bool sound, bool microphone);

// Adds the event `kind` with `detail` to the running viewer session's entry; nothing (and no
// write) without one, or when the entry keeps no such event now.
void outgoing_event(shell::Application& app, std::string_view kind, nlohmann::json detail);

}  // namespace app
