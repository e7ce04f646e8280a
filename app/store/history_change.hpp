// Changes to the program's connection history: applied to `AppState::history` under its lock,
// written whole to "history.json" one writer at a time, and announced to the pages with
// "history-changed"; and the identifiers of new entries.
#pragma once

#include <cstdint>
#include <functional>

#include "app/store/history.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// The page event sent after every change, with a null payload.
inline constexpr const char* history_changed_event = "history-changed";

// Applies `change` to the list under "history lock", then, holding "save lock", writes the
// list's text made under the list's lock (which fails as "data lock" here when it is broken), so
// the last writer writes every change made before it; no file is touched under the list's lock. A failed write is logged ("[history] cannot save:
// …"); the list keeps the change. "history-changed" goes to the pages in every case, after both
// locks are released. Nothing happens before the state is registered.
void history_change(shell::Application& app, const std::function<void(history::List&)>& change);

// A new entry identifier: the wall clock of `state.clock` in milliseconds since the UNIX epoch
// (0 before it), or one more than the last identifier when that is larger. Strictly increasing
// within a run, from any thread.
[[nodiscard]] std::uint64_t history_id(AppState& state);

}  // namespace app
