#include "app/account/policy.hpp"

#include <utility>

#include "app/account/client.hpp"
#include "app/account/store.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"

namespace app::account {

namespace {

// Reads `key` of `answer` into `out` with `read`; false when it is there with another type.
template <typename T, typename F>
bool take(const nlohmann::json& answer, const char* key, T& out, F read) {
  const auto it = answer.find(key);
  if (it == answer.end()) return true;
  return read(*it, out);
}

bool policy_flag(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool policy_text(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool policy_team(const nlohmann::json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  return false;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

base::Result<TeamPolicy> parse_policy(const nlohmann::json& answer) {
  if (!answer.is_object()) return base::fail("server_error");
  TeamPolicy p;
  if (!take(answer, "audit_log", p.audit_log, policy_flag) ||
      !take(answer, "recording_policy", p.recording_policy, policy_text) ||
      !take(answer, "recording_upload", p.recording_upload, policy_flag) ||
      !take(answer, "recording_team", p.recording_team, policy_team) ||
      !take(answer, "ai_summary", p.ai_summary, policy_flag))
    return base::fail("server_error");
  return p;
}

base::Task<> refresh_policy(shell::Application& app, std::shared_ptr<AppState> state) {
  if (!state->client) co_return;
  std::string token;
  {
    auto account = state->account.lock();
    if (!account->token) co_return;
    token = *account->token;
  }
  Request r;
  r.path = "/v1/account/policy";
  r.token = token;
  auto sent = state->client->call(std::move(r));
  auto answer = co_await std::move(sent);
  if (!answer) {
    base::log::warn("[account] policy not refreshed: {}", code_of(answer.error()));
    co_return;
  }
  auto policy = parse_policy(*answer);
  if (!policy) {
    base::log::warn("[account] policy not refreshed: {}", code_of(policy.error()));
    co_return;
  }
  {
    auto account = state->account.lock();
    // Another sign-in (or a sign-out) since the request went out: this policy is not its own.
    if (account->token != token) co_return;
    account->audit_log = policy->audit_log;
    account->recording_policy = std::move(policy->recording_policy);
    account->recording_upload = policy->recording_upload;
    account->recording_team = policy->recording_team;
    account->ai_summary = policy->ai_summary;
    account->policy_for = account->email;
  }
  save_account(app, *state);
}

base::Task<> policy_loop(shell::Application& app, std::shared_ptr<AppState> state) {
  for (;;) {
    co_await refresh_policy(app, state);
    co_await state->clock->sleep(policy_period);
  }
}

nlohmann::ordered_json recording_policy_view(const Stored& s) {
  const bool signed_in = s.token.has_value();
  const bool known = !signed_in || (s.policy_for && s.email && *s.policy_for == *s.email);
  // Members in the order of their names.
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["account"] = text_or_null(s.email);
  view["fresh"] = known;
  view["known"] = known;
  view["policy"] = text_or_null(s.recording_policy);
  view["team"] = signed_in;
  view["teamId"] = s.recording_team ? nlohmann::ordered_json(*s.recording_team) : nlohmann::ordered_json(nullptr);
  view["upload"] = s.recording_upload;
  return view;
}

}  // namespace app::account

namespace app {

namespace {

base::Task<dispatch::Answer> recording_policy(dispatch::Args a) {
  TL_CO_TAKE(state, a.state());
  co_return account::recording_policy_view(*state->account.lock());
}

constexpr dispatch::Command policy_rows[] = {
    dispatch::async("recording_policy", recording_policy),
};

}  // namespace

std::span<const dispatch::Command> policy_commands() { return policy_rows; }

}  // namespace app
