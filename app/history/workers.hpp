// The history's two account workers: history sharing (finished sessions to the account's web
// history, "/v1/connections") and the team audit log (session starts at once, finished sessions
// later in batches). Both run on the account client's runtime, owned by `AppState::background`,
// and mark what the server took ("shared", "audited") through `history_change`.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// The account a new entry is to be shared with: the sharing account of the settings when it is
// exactly the stored account's address; else none.
[[nodiscard]] std::optional<std::string> share_account(AppState& state);
// The account whose team audit log is to hear of a new session: the stored address while the
// team's policy asks for an audit log; else none.
[[nodiscard]] std::optional<std::string> audit_account(AppState& state);

struct ShareTarget {
  std::string token;
  std::uint64_t since = 0;
  std::string account;
};
// The token, the start of sharing and the account, while sharing is on for the signed-in account.
[[nodiscard]] std::optional<ShareTarget> share_target(AppState& state);

// The worker's flags: a worker runs; a pass is asked for that has not begun.
namespace share_flags {
inline std::atomic<bool> running{false};
inline std::atomic<bool> again{false};
}  // namespace share_flags
// The audit sender runs.
namespace audit_flags {
inline std::atomic<bool> running{false};
}  // namespace audit_flags

// Asks for a sharing pass: starts the worker (and the audit sender, unless it runs) or makes the
// running worker do one more pass. Returns at once; never fails.
void spawn_share_history(shell::Application& app);
// One sharing pass: the waiting entries in batches of 50, each marked "shared" once taken; a
// failure ("[history] sharing waits: …") ends the pass.
base::Task<> share_history(shell::Application& app);

// Starts the audit sender unless one runs.
void spawn_audit_log(shell::Application& app);
// One run of the audit sender: the due entries in batches; a refused batch ("[audit] log waits:
// …") ends the run with the later ones unsent.
base::Task<> audit_log(shell::Application& app);
// Tells the team's audit log that a session began (10 s, never repeated).
void spawn_audit_start(shell::Application& app, std::uint64_t entry_id, std::uint64_t peer_id, std::string peer_name,
                       std::uint64_t started);

}  // namespace app
