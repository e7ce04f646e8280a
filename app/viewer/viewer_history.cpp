#include "app/viewer/viewer_history.hpp"

#include <algorithm>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/history/workers.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "core/services/desktop/device_name.hpp"
#include "proto/describe_json.hpp"

namespace app {

namespace {

history::Entry* viewer_entry_in(history::List& list, std::uint64_t id) {
  const auto it = std::ranges::find_if(list, [id](const history::Entry& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::uint64_t wall_seconds(const AppState& state) {
  const auto s = state.clock->unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

nlohmann::json permissions_detail(const proto::Permissions& perms) {
  nlohmann::json detail = nlohmann::json::object();  // a sorted map
  proto::json_form::for_each_field(perms, [&](const std::string& key, bool flag) { detail[key] = flag; });
  return detail;
}

std::uint64_t create_viewer_entry(shell::Application& app, AppState& state, std::uint64_t host_id,
                                  std::string_view host_name, std::uint64_t started,
                                  const std::optional<proto::Permissions>& permissions) {
  history::Entry entry;
  entry.id = history_id(state);
  entry.direction = history::Direction::outgoing;
  entry.peer_id = host_id;
  entry.peer_name = core::device_name::clean(std::string(host_name));
  entry.started = started;
  entry.permissions = permissions;
  entry.share_to = share_account(state);
  entry.audit_to = audit_account(state);
  const std::uint64_t id = entry.id;
  if (entry.audit_to) spawn_audit_start(app, id, host_id, entry.peer_name, started);
  *state.viewer_entry.lock() = id;
  history_change(app, [&entry](history::List& list) { history::push(list, std::move(entry)); });
  return id;
}

void record_viewer_permissions(shell::Application& app, AppState& state, std::uint64_t entry,
                               const proto::Permissions& permissions) {
  const std::uint64_t at = wall_seconds(state);
  history_change(app, [&](history::List& list) {
    if (auto* e = viewer_entry_in(list, entry)) {
      e->permissions = permissions;
      (void)e->event(at, "permissions", permissions_detail(permissions));
    }
  });
}

void record_viewer_file(shell::Application& app, AppState& state, std::uint64_t entry, const std::string& name,
                        std::uint64_t size, bool sent) {
  const std::uint64_t at = wall_seconds(state);
  history_change(app, [&](history::List& list) {
    if (auto* e = viewer_entry_in(list, entry)) {
      (void)e->event(at, "file", nlohmann::json{{"name", name}, {"sent", sent}, {"size", size}});
      e->files.push_back(history::FileItem{name, size, sent});
    }
  });
}

void close_viewer_entry(shell::Application& app, AppState& state, std::uint64_t entry, const std::string& reason,
                        std::uint64_t inputs, bool sound, bool microphone) {
  const std::uint64_t at = wall_seconds(state);
  history_change(app, [&](history::List& list) {
    if (auto* e = viewer_entry_in(list, entry)) {
      e->ended = at;
      e->end_reason = reason;
      e->input_events = inputs;
      e->sound = sound;
      e->microphone = microphone;
    }
  });
}

void outgoing_event(shell::Application& app, std::string_view kind, nlohmann::json detail) {
  const auto state = state_of(app);
  if (!state) return;
  const std::optional<std::uint64_t> entry = *state->viewer_entry.lock();
  if (!entry) return;
  const std::uint64_t at = wall_seconds(*state);
  bool added = false;
  {
    auto list = state->history.lock();
    if (auto* e = viewer_entry_in(*list, *entry)) added = e->event(at, std::string(kind), std::move(detail));
  }
  if (added) history_change(app, [](history::List&) {});
}

}  // namespace app
