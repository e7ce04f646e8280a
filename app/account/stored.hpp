// The account store as the program keeps it in memory (`AppState.account`, "account lock"):
// who is signed in on this device, the bearer token, and what the account's team decided about
// audit logs, recording uploads and AI features. Its file is "account.json" (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app::account {

struct Stored {
  std::optional<std::string> email;  // the account that last signed in here
  std::optional<std::string> token;  // present exactly while signed in
  // The team's policy for this account, valid while `policy_for` equals `email`; whoever stores
  // one stores all five fields and `policy_for` together.
  bool audit_log = false;
  std::optional<std::string> recording_policy;
  bool recording_upload = false;
  std::optional<std::int64_t> recording_team;
  bool ai_summary = false;
  std::optional<std::string> policy_for;

  // Signs out locally: drops the token and the team's policy, keeps the e-mail address.
  void forget_token() {
    token.reset();
    audit_log = false;
    recording_policy.reset();
    recording_upload = false;
    recording_team.reset();
    ai_summary = false;
    policy_for.reset();
  }

  bool operator==(const Stored&) const = default;
};

}  // namespace app::account
