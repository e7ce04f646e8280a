#include "app/history/workers.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "app/account/client.hpp"
#include "app/history/history_bodies.hpp"
#include "app/program/app_state.hpp"
#include "app/history/items.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "base/log.hpp"
#include "core/services/desktop/device_name.hpp"

namespace app {

namespace {

// Clears a running flag when its task ends, also when it is aborted or dropped unrun.
class HeldFlag {
public:
  explicit HeldFlag(std::atomic<bool>& flag) : flag_(&flag) {}
  HeldFlag(HeldFlag&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  HeldFlag(const HeldFlag&) = delete;
  HeldFlag& operator=(const HeldFlag&) = delete;
  HeldFlag& operator=(HeldFlag&&) = delete;
  ~HeldFlag() {
    if (flag_) flag_->store(false);
  }
  // The flag was cleared by its holder.
  void dropped() { flag_ = nullptr; }
  void taken(std::atomic<bool>& flag) { flag_ = &flag; }

private:
  std::atomic<bool>* flag_;
};

// The name this device gives the account server.
std::string device_name_of(const AppState& state) {
  return core::device_name::host_name_from(state.machine_info, core::device_name::system_host_name());
}

// Sets `flag` on every entry whose id is one of the batch's, then saves and announces.
void mark(shell::Application& app, const history::List& batch, bool history::Entry::*flag) {
  std::set<std::uint64_t> ids;
  for (const auto& e : batch) ids.insert(e.id);
  history_change(app, [&](history::List& list) {
    for (auto& e : list)
      if (ids.contains(e.id)) e.*flag = true;
  });
}

base::Task<> share_worker(shell::Application& app, HeldFlag held) {
  for (;;) {
    if (share_flags::again.exchange(false)) {
      co_await share_history(app);
      continue;
    }
    held.dropped();
    share_flags::running.store(false);
    // A request that came while this worker was ending: taken here or by a new worker.
    if (share_flags::again.load() && !share_flags::running.exchange(true)) {
      held.taken(share_flags::running);
      continue;
    }
    co_return;
  }
}

base::Task<> audit_sender(shell::Application& app, HeldFlag held) {
  (void)held;
  co_await audit_log(app);
}

base::Task<> audit_start_task(shell::Application& app, std::uint64_t entry_id, std::uint64_t peer_id,
                              std::string peer_name, std::uint64_t started) {
  const auto state = state_of(app);
  if (!state || !state->client) co_return;
  const auto token = state->account.lock()->token;
  if (!token) co_return;
  auto body = account::audit_start_body(state->identity.public_key(), device_name_of(*state), entry_id, peer_id,
                                        peer_name, started);
  auto sent = co_await account::audit_start(*state->client, *token, std::move(body));
  if (!sent) base::log::info("[audit] session start not sent: {}", account::code_of(sent.error()));
}

// Starts `task` on the client's runtime, owned by the program's background work; false when
// there is no state, no client, or the owner has stopped.
bool start(shell::Application& app, base::Task<> task, const char* what) {
  const auto state = state_of(app);
  if (!state || !state->client) return false;
  return state->background.spawn(state->client->executor(), std::move(task), what);
}

}  // namespace

std::optional<std::string> share_account(AppState& state) {
  auto account = state.settings.lock()->share_history_account;
  if (!account) return std::nullopt;
  const auto email = state.account.lock()->email;
  if (!email || *email != *account) return std::nullopt;
  return account;
}

std::optional<std::string> audit_account(AppState& state) {
  auto account = state.account.lock();
  if (!account->audit_log) return std::nullopt;
  return account->email;
}

std::optional<ShareTarget> share_target(AppState& state) {
  std::optional<std::string> shared;
  std::optional<std::uint64_t> since;
  {
    auto settings = state.settings.lock();
    shared = settings->share_history_account;
    since = settings->share_history_since;
  }
  if (!shared || !since) return std::nullopt;
  std::optional<std::string> email, token;
  {
    auto account = state.account.lock();
    email = account->email;
    token = account->token;
  }
  if (!email || !token || *email != *shared) return std::nullopt;
  return ShareTarget{std::move(*token), *since, std::move(*email)};
}

void spawn_share_history(shell::Application& app) {
  share_flags::again.store(true);
  if (share_flags::running.exchange(true)) return;
  spawn_audit_log(app);
  // A worker dropped unrun clears the flag as it goes.
  (void)start(app, share_worker(app, HeldFlag(share_flags::running)), "history sharing");
}

base::Task<> share_history(shell::Application& app) {
  const auto state = state_of(app);
  if (!state || !state->client) co_return;
  const auto first = share_target(*state);
  if (!first) co_return;
  history::List waiting;
  {
    auto list = state->history.lock();
    waiting = history::to_share(*list, first->account, first->since);
  }
  const std::string name = device_name_of(*state);
  for (std::size_t at = 0; at < waiting.size(); at += account::batch_entries) {
    const auto target = share_target(*state);
    if (!target || target->account != first->account || target->since != first->since) co_return;
    const auto end = std::min(waiting.size(), at + account::batch_entries);
    history::List batch(waiting.begin() + static_cast<std::ptrdiff_t>(at), waiting.begin() + static_cast<std::ptrdiff_t>(end));
    auto sent = co_await account::share_sessions(*state->client, target->token, state->identity.public_key(), name, batch);
    if (!sent) {
      base::log::info("[history] sharing waits: {}", account::code_of(sent.error()));
      co_return;
    }
    mark(app, batch, &history::Entry::shared);
  }
}

void spawn_audit_log(shell::Application& app) {
  if (audit_flags::running.exchange(true)) return;
  (void)start(app, audit_sender(app, HeldFlag(audit_flags::running)), "audit log");
}

base::Task<> audit_log(shell::Application& app) {
  const auto state = state_of(app);
  if (!state || !state->client) co_return;
  std::optional<std::string> email, token;
  {
    auto account = state->account.lock();
    email = account->email;
    token = account->token;
  }
  if (!email || !token) co_return;
  history::List due;
  {
    auto list = state->history.lock();
    due = history::to_audit(*list, *email);
  }
  if (due.empty()) co_return;
  const std::string name = device_name_of(*state);
  const auto key = state->identity.public_key();
  for (auto& batch : account::audit_batches(due, account::audit_limit, name)) {
    auto sent = co_await account::audit_log(*state->client, *token, account::audit_body(key, name, batch));
    if (!sent) {
      base::log::info("[audit] log waits: {}", account::code_of(sent.error()));
      co_return;
    }
    mark(app, batch, &history::Entry::audited);
  }
}

void spawn_audit_start(shell::Application& app, std::uint64_t entry_id, std::uint64_t peer_id, std::string peer_name,
                       std::uint64_t started) {
  (void)start(app, audit_start_task(app, entry_id, peer_id, std::move(peer_name), started), "audit start");
}

}  // namespace app
