// The team's policy for the signed-in account: fetched from the account server right after every
// sign-in and every six hours while signed in, and read by the pages as the recording policy.
//
// GET "/v1/account/policy" (bearer token) answers an object with the five fields the store keeps:
// "audit_log" (boolean), "recording_policy" (text or null), "recording_upload" (boolean),
// "recording_team" (integer or null) and "ai_summary" (boolean); a missing member takes its
// default, a member of another type makes the answer unusable. A usable answer is stored with
// "policy_for" set to the signed-in address and saved; it is dropped when the account changed
// while it was on its way. A failure keeps what is stored and logs
// "[account] policy not refreshed: <code>".
//
// `recording_policy` answers, with its members sorted by name:
//   {"account", "fresh", "known", "policy", "team", "teamId", "upload"}
// where "known" (and "fresh", the same value) is true when signed out, and when signed in only
// while the stored policy was received for the stored address.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "app/account/stored.hpp"
#include "app/program/dispatch.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace app::account {

inline constexpr auto policy_period = std::chrono::hours(6);

// The five policy fields of an answer of "/v1/account/policy"; "server_error" when unusable.
struct TeamPolicy {
  bool audit_log = false;
  std::optional<std::string> recording_policy;
  bool recording_upload = false;
  std::optional<std::int64_t> recording_team;
  bool ai_summary = false;
};
[[nodiscard]] base::Result<TeamPolicy> parse_policy(const nlohmann::json& answer);

// One refresh for the account signed in now (nothing when signed out).
base::Task<> refresh_policy(shell::Application& app, std::shared_ptr<AppState> state);
// A refresh at once and then every `policy_period` on the state's clock, for ever.
base::Task<> policy_loop(shell::Application& app, std::shared_ptr<AppState> state);

// The answer of `recording_policy` for `stored`.
[[nodiscard]] nlohmann::ordered_json recording_policy_view(const Stored& stored);

}  // namespace app::account

namespace app {

// `recording_policy`.
[[nodiscard]] std::span<const dispatch::Command> policy_commands();

}  // namespace app
