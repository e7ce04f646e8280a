#include "app/store/history_change.hpp"

#include <algorithm>
#include <chrono>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"

namespace app {

void history_change(shell::Application& app, const std::function<void(history::List&)>& change) {
  const auto state = state_of(app);
  if (!state) return;
  {
    auto list = state->history.lock();
    change(*list);
  }
  {
    auto text = state->history_save.lock();
    // The list's copy is its file text, made under the list's lock into the memory of the last
    // write: a copy of the records would cost more than the text, and their freeing again.
    text->clear();
    try {
      auto list = state->history.lock();
      history::append_file_text(*text, *list);
    } catch (const base::LockBroken&) {
      throw base::LockBroken("data");
    }
    if (auto saved = base::private_file::write(state->history_path, *text); !saved)
      base::log::warn("[history] cannot save: {}", saved.error());
    // A history that shrank much gives its memory back.
    if (text->capacity() > 2 * text->size() + (std::size_t{1} << 20)) text->shrink_to_fit();
  }
  app.emit(history_changed_event);
}

std::uint64_t history_id(AppState& state) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->wall().time_since_epoch()).count();
  const std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  std::uint64_t last = state.last_history_id.load();
  std::uint64_t next = std::max(last + 1, now);
  while (!state.last_history_id.compare_exchange_weak(last, next)) next = std::max(last + 1, now);
  return next;
}

}  // namespace app
