// The recent devices on the viewer side: the pages' commands `recent_list` {}, `recent_macs`
// {id}, `recent_rename` {id, alias}, `recent_remove` {id} and `recent_forget_password` {id}, and
// what a viewer session calls when a host greets it, reports its addresses, or a password is to
// be kept or forgotten. Every change ends with `save_recent`, which writes "recent.json" and
// sends "recent-changed" (null) to every page.
//
// Lock order: "save lock" before "recent lock", "recent lock" before "macs lock"; nothing holds
// "recent lock" while it saves. The saved passwords never reach the pages, the log or an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "base/error.hpp"

namespace app::shell {
class Application;
}

namespace app {

inline constexpr const char* recent_changed_event = "recent-changed";

// Writes a copy of the list (taken under the list's lock, "data lock" when it is broken) while
// holding "save lock", then sends "recent-changed" whether or not the write worked. A failed
// write is logged ("[recent] cannot save: …") and also returned, for the one caller that
// answers it; the list keeps its state either way.
base::Status save_recent(shell::Application& app, AppState& state);

// A host greeted the viewer: records the connection now (`recent::touch`), moves the addresses
// it reported earlier into its record, and saves.
void remember_device(shell::Application& app, AppState& state, std::uint64_t id, std::string_view key,
                     std::string_view host_name, std::string_view os);
// A host in session reported its addresses; saves when its record changed.
void remember_macs(shell::Application& app, AppState& state, std::uint64_t id, std::vector<std::string> macs);
// Keeps (or, with none, forgets) the password of the first record with `id`. A device not in the
// list, or the same password again, changes nothing and saves nothing. Returns the save's error.
base::Status set_recent_password(shell::Application& app, AppState& state, std::uint64_t id,
                                 std::optional<std::string> password);

// The rows of the recent-device commands.
[[nodiscard]] std::span<const dispatch::Command> recent_commands();

}  // namespace app
