#include "app/account/store.hpp"

#include <fstream>
#include <sstream>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "proto/session_json.hpp"

namespace app::account {

namespace {

// Reads one known key into `out`; false when its value has the wrong type.
bool read_text(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_flag(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_team(const nlohmann::json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

std::optional<Stored> parse_stored(std::string_view text) {
  auto parsed = proto::json_form::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Stored s;
  for (const auto& [key, v] : parsed->items()) {
    bool ok = true;
    if (key == "email") ok = read_text(v, s.email);
    else if (key == "token") ok = read_text(v, s.token);
    else if (key == "audit_log") ok = read_flag(v, s.audit_log);
    else if (key == "recording_policy") ok = read_text(v, s.recording_policy);
    else if (key == "recording_upload") ok = read_flag(v, s.recording_upload);
    else if (key == "recording_team") ok = read_team(v, s.recording_team);
    else if (key == "ai_summary") ok = read_flag(v, s.ai_summary);
    else if (key == "policy_for") ok = read_text(v, s.policy_for);
    if (!ok) return std::nullopt;
  }
  return s;
}

nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Stored load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parse_stored(text.view()).value_or(Stored{});
}

std::string to_text(const Stored& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["email"] = or_null(s.email);
  j["token"] = or_null(s.token);
  j["audit_log"] = s.audit_log;
  j["recording_policy"] = or_null(s.recording_policy);
  j["recording_upload"] = s.recording_upload;
  j["recording_team"] = s.recording_team ? nlohmann::ordered_json(*s.recording_team) : nlohmann::ordered_json(nullptr);
  j["ai_summary"] = s.ai_summary;
  j["policy_for"] = or_null(s.policy_for);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

base::Status save(const std::filesystem::path& path, const Stored& stored) {
  return base::private_file::write(path, to_text(stored));
}

void save_account(shell::Application& app, AppState& state) {
  {
    auto writer = state.account_save.lock();
    const Stored copy = *state.account.lock();
    if (auto saved = save(state.account_path, copy); !saved)
      base::log::warn("[account] cannot save: {}", saved.error().message());
  }
  app.emit("account-changed");
}

base::Result<std::string> account_token(AppState& state) {
  auto account = state.account.lock();
  if (!account->token) return base::fail("signed_out");
  return *account->token;
}

nlohmann::ordered_json account_view(AppState& state) {
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  auto account = state.account.lock();
  view["signedIn"] = account->token.has_value();
  view["email"] = or_null(account->email);
  return view;
}

}  // namespace app::account
