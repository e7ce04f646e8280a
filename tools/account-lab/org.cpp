#include "tools/account-lab/org.hpp"

#include <chrono>
#include <charconv>

#include <nlohmann/json.hpp>

#include "proto/hex.hpp"

namespace tools::account_lab {

namespace {

using json = nlohmann::json;

Script answer(unsigned status, const json& body) { return Script{.status = status, .body = body.dump()}; }

std::optional<std::uint64_t> decimal(const std::string& text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> bearer(const Seen& seen) {
  const auto it = seen.headers.find("authorization");
  if (it == seen.headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
  return it->second.substr(7);
}

}  // namespace

Org::Org(Lab& lab) : key_(proto::SigningKey::generate()) {
  lab.handle(std::string(enroll_path), [this](const Seen& s) { return enroll(s); });
  lab.handle(std::string(ticket_path), [this](const Seen& s) { return ticket(s); });
}

proto::PublicKey Org::public_key() const { return key_.public_key(); }
std::string Org::public_key_hex() const { return proto::hex(key_.public_key()); }

void Org::add_deploy_key(const std::string& key, std::uint64_t org, bool require_ticket) {
  std::lock_guard lock(mutex_);
  deploy_keys_[key] = Policy{org, require_ticket};
  removed_.erase(key);
}

void Org::remove_devices(const std::string& key) {
  std::lock_guard lock(mutex_);
  removed_[key] = true;
}

void Org::add_member(const std::string& token, std::uint64_t org, proto::AccessPerms perms) {
  std::lock_guard lock(mutex_);
  members_[token] = Member{org, perms};
}

void Org::ticket_times(std::int64_t issued_offset, std::uint64_t lifetime) {
  std::lock_guard lock(mutex_);
  issued_offset_ = issued_offset;
  lifetime_ = lifetime;
}

void Org::sign_with(proto::SigningKey other) {
  std::lock_guard lock(mutex_);
  signer_.emplace(std::move(other));
}

std::vector<proto::AccessTicket> Org::tickets() const {
  std::lock_guard lock(mutex_);
  return handed_;
}

Script Org::enroll(const Seen& seen) {
  if (seen.method != "POST") return answer(405, {{"error", "bad_method"}});
  const auto body = json::parse(seen.body, nullptr, false);
  if (!body.is_object() || !body.contains("key") || !body["key"].is_string())
    return answer(400, {{"error", "bad_request"}});
  const auto key = body["key"].get<std::string>();
  std::lock_guard lock(mutex_);
  if (removed_.contains(key)) return answer(410, {{"error", "removed"}});
  const auto it = deploy_keys_.find(key);
  if (it == deploy_keys_.end()) return answer(404, {{"error", "unknown_key"}});
  return answer(200, {{"org", it->second.org}, {"requireTicket", it->second.require_ticket}});
}

Script Org::ticket(const Seen& seen) {
  if (seen.method != "POST") return answer(405, {{"error", "bad_method"}});
  const auto token = bearer(seen);
  const auto body = json::parse(seen.body, nullptr, false);
  std::lock_guard lock(mutex_);
  const auto member = token ? members_.find(*token) : members_.end();
  if (member == members_.end()) return answer(403, {{"error", "not_member"}});
  if (!body.is_object() || !body.contains("peerId") || !body["peerId"].is_string() || !body.contains("viewerKey") ||
      !body["viewerKey"].is_string())
    return answer(400, {{"error", "bad_request"}});
  const auto peer = decimal(body["peerId"].get<std::string>());
  if (!peer) return answer(400, {{"error", "bad_request"}});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  proto::AccessTicket t;
  t.version = 1;
  t.org = member->second.org;
  t.host_peer = *peer;
  t.viewer_key = body["viewerKey"].get<std::string>();
  t.perms = member->second.perms;
  t.issued = static_cast<std::uint64_t>(now + issued_offset_);
  t.expires = t.issued + lifetime_;
  const auto& signer = signer_ ? *signer_ : key_;
  t.signature = proto::hex(signer.sign(t.signed_bytes()));
  handed_.push_back(t);
  return Script{.status = 200, .body = R"({"ticket":)" + t.to_json() + "}"};
}

}  // namespace tools::account_lab
