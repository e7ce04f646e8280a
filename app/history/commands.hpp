// The history window's commands: the list as the pages read it, removing entries and emptying
// the list. Both changes are saved and announced with "history-changed" (history_change.hpp).
#pragma once

#include <span>

#include "app/program/dispatch.hpp"

namespace app {

// `history_list`, `history_remove`, `history_clear`.
[[nodiscard]] std::span<const dispatch::Command> history_commands();

}  // namespace app
