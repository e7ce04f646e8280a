#include "tools/account-lab/invites.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace tools::account_lab {

namespace {

constexpr std::string_view invite_prefix = "/v1/invite/";
constexpr std::string_view brand_prefix = "/v1/brand/";
constexpr std::string_view claim_suffix = "/claim";

Script not_found() { return Script{.status = 404, .body = R"({"error":"not_found"})"}; }

}  // namespace

Invites::Invites(Lab& lab) {
  lab.respond([state = state_](const Seen& seen) -> std::optional<Script> {
    const std::string path = seen.target.substr(0, seen.target.find('?'));
    std::lock_guard lock(state->mutex);
    if (seen.method == "POST" && path.starts_with(invite_prefix) && path.ends_with(claim_suffix)) {
      const auto code = path.substr(invite_prefix.size(), path.size() - invite_prefix.size() - claim_suffix.size());
      state->claims.push_back({code, seen.body});
      if (!state->scripted.empty()) {
        auto answer = std::move(state->scripted.front());
        state->scripted.pop_front();
        return answer;
      }
      if (!state->invitations.contains(code)) return std::nullopt;
      if (state->used.contains(code)) return not_found();
      state->used.insert(code);
      return Script{.status = 200, .body = "{}"};
    }
    if (seen.method == "GET" && path.starts_with(invite_prefix)) {
      const auto code = path.substr(invite_prefix.size());
      const auto it = state->invitations.find(code);
      if (it == state->invitations.end()) return std::nullopt;
      if (state->used.contains(code)) return not_found();
      return Script{.status = 200, .body = it->second};
    }
    if (seen.method == "GET" && path.starts_with(brand_prefix)) {
      const auto it = state->brands.find(path.substr(brand_prefix.size()));
      if (it == state->brands.end()) return std::nullopt;
      return Script{.status = 200, .body = it->second};
    }
    return std::nullopt;
  });
}

void Invites::invitation(const std::string& code, std::string answer) {
  std::lock_guard lock(state_->mutex);
  state_->invitations[code] = std::move(answer);
  state_->used.erase(code);
}

void Invites::brand(const std::string& org, std::string brand) {
  std::lock_guard lock(state_->mutex);
  state_->brands[org] = std::move(brand);
}

void Invites::next_claims(std::vector<Script> answers) {
  std::lock_guard lock(state_->mutex);
  for (auto& a : answers) state_->scripted.push_back(std::move(a));
}

std::vector<Invites::Claim> Invites::claims() const {
  std::lock_guard lock(state_->mutex);
  return state_->claims;
}

}  // namespace tools::account_lab
