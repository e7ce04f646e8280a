#include "app/history/commands.hpp"

#include <optional>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"

namespace app {

namespace {

using dispatch::Answer;
using dispatch::Args;

// The list in stored order (newest first), each entry in its file form.
Answer history_list(Args& a) {
  TL_TAKE(st, a.state());
  history::List copy = *st->history.lock();
  return nlohmann::ordered_json::parse(history::to_file_text(copy));
}

// Removes every entry with the id; saved and announced also when none had it.
Answer history_remove(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("id"));
  history_change(a.handle(), [id](history::List& list) {
    std::erase_if(list, [id](const history::Entry& e) { return e.id == id; });
  });
  return nullptr;
}

// Empties the list but for the entries of the sessions running now.
Answer history_clear(Args& a) {
  TL_TAKE(st, a.state());
  std::optional<std::uint64_t> host, viewer;
  {
    auto host_entry = st->host_entry.lock();
    auto viewer_entry = st->viewer_entry.lock();
    host = *host_entry;
    viewer = *viewer_entry;
  }
  history_change(a.handle(), [host, viewer](history::List& list) {
    std::erase_if(list, [&](const history::Entry& e) { return e.id != host && e.id != viewer; });
  });
  return nullptr;
}

constexpr dispatch::Command history_rows[] = {
    dispatch::sync("history_list", history_list),
    dispatch::sync("history_remove", history_remove),
    dispatch::sync("history_clear", history_clear),
};

}  // namespace

std::span<const dispatch::Command> history_commands() { return history_rows; }

}  // namespace app
