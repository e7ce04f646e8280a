#include "app/host/host_history.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/host/seams.hpp"
#include "app/store/history_change.hpp"
#include "core/services/desktop/device_name.hpp"

namespace app {

namespace {

std::uint64_t entry_now_seconds(const AppState& state) {
  const auto s = state.clock->unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

history::Entry* entry_with(history::List& list, std::uint64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const history::Entry& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

void open_host_entry(shell::Application& app, AppState& state, std::uint64_t viewer_id, const std::string& name,
                     const proto::Permissions& permissions, bool unattended) {
  const auto& account = seams_of(state).account;
  history::Entry entry;
  entry.id = history_id(state);
  entry.direction = history::Direction::incoming;
  entry.peer_id = viewer_id;
  entry.peer_name = core::device_name::clean(name);
  entry.started = entry_now_seconds(state);
  entry.permissions = permissions;
  entry.unattended = unattended;
  entry.share_to = account.share_account ? account.share_account(state) : std::nullopt;
  entry.audit_to = account.audit_account ? account.audit_account(state) : std::nullopt;
  *state.host_entry.lock() = entry.id;
  history_change(app, [&](history::List& list) { history::push(list, std::move(entry)); });
}

void host_entry_event(shell::Application& app, AppState& state, const char* kind, bool on) {
  const auto id = *state.host_entry.lock();
  if (!id) return;
  const auto at = entry_now_seconds(state);
  history_change(app, [&](history::List& list) {
    if (auto* entry = entry_with(list, *id)) entry->event(at, kind, nlohmann::json{{"on", on}});
  });
}

bool close_host_entry(shell::Application& app, AppState& state, const std::string& reason,
                      const core::host::SessionSummary& summary) {
  const auto id = std::exchange(*state.host_entry.lock(), std::nullopt);
  if (!id) return false;
  const auto ended = entry_now_seconds(state);
  history_change(app, [&](history::List& list) {
    auto* entry = entry_with(list, *id);
    if (!entry) return;
    entry->ended = ended;
    entry->end_reason = reason;
    std::vector<std::pair<history::FileItem, std::uint64_t>> files;
    for (const auto& f : summary.sent) files.push_back({history::FileItem{f.name, f.size, true}, f.at});
    for (const auto& f : summary.received) files.push_back({history::FileItem{f.name, f.size, false}, f.at});
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    entry->host_files(files);
    entry->input_events = summary.input_events;
    entry->folders_browsed = summary.folders_browsed;
    entry->sound = summary.sound;
    entry->microphone = summary.microphone;
  });
  if (state.hooks.spawn_share_history) state.hooks.spawn_share_history(state);
  return true;
}

}  // namespace app
