#include "proto/access.hpp"

#include <algorithm>
#include <limits>

#include "proto/hex.hpp"
#include "proto/session_json.hpp"

namespace proto {

namespace {
class TicketCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "access ticket"; }
  std::string message(int v) const override {
    switch (static_cast<TicketFault>(v)) {
      case TicketFault::BadVersion: return "ticket version is not accepted";
      case TicketFault::BadSignature: return "ticket signature does not verify";
      case TicketFault::WrongOrg: return "ticket is for another organisation";
      case TicketFault::WrongHost: return "ticket is for another host";
      case TicketFault::WrongViewer: return "ticket is for another viewer key";
      case TicketFault::OutOfTime: return "ticket is outside its lifetime";
    }
    return "ticket refused";
  }
};
}  // namespace

const std::error_category& ticket_category() {
  static TicketCategory cat;
  return cat;
}

std::error_code make_error_code(TicketFault f) { return {static_cast<int>(f), ticket_category()}; }

codec::Bytes AccessTicket::signed_bytes() const {
  const AccessPerms& p = perms;
  auto flag = [](bool b) { return b ? '1' : '0'; };
  std::string flags{flag(p.control), flag(p.download), flag(p.upload),    flag(p.sound),
                    flag(p.microphone), flag(p.admin), flag(p.unattended)};
  auto text = fmt::format("{}{}\n{}\n{}\n{}\n{}\n{}\n{}", access_label, version, org, host_peer, viewer_key, flags,
                          issued, expires);
  return codec::Bytes(text.begin(), text.end());
}

base::Result<AccessPerms> AccessTicket::check(const PublicKey& verifying_key, std::uint64_t org_id,
                                              std::uint64_t host_id, const PublicKey& viewer_public,
                                              std::uint64_t now) const {
  if (version != 1) return base::fail(make_error_code(TicketFault::BadVersion));
  auto sig = from_hex<64>(signature);
  if (!sig || !verify(verifying_key, signed_bytes(), *sig)) return base::fail(make_error_code(TicketFault::BadSignature));
  if (org != org_id) return base::fail(make_error_code(TicketFault::WrongOrg));
  if (host_peer != host_id) return base::fail(make_error_code(TicketFault::WrongHost));
  if (viewer_key != hex(viewer_public)) return base::fail(make_error_code(TicketFault::WrongViewer));
  // Sums saturate so that a ticket with times near the top of the range cannot wrap around.
  auto plus = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  if (!(now < expires) || expires > plus(issued, ticket_max_lifetime_s) || issued > plus(now, ticket_max_skew_s))
    return base::fail(make_error_code(TicketFault::OutOfTime));
  return perms;
}

namespace {

using json_form::Json;

base::Result<std::uint64_t> json_uint(const Json& v, std::uint64_t max) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return base::failf("invalid type: {}, expected an unsigned integer", v.type_name());
  auto u = v.get<std::uint64_t>();
  if (u > max) return base::failf("integer {} is out of range", u);
  return u;
}

base::Result<std::string> json_string(const Json& v) {
  if (!v.is_string()) return base::failf("invalid type: {}, expected a string", v.type_name());
  return v.get<std::string>();
}

}  // namespace

base::Result<AccessTicket> AccessTicket::from_json(std::string_view text) {
  auto parsed = json_form::parse_strict(text);
  if (!parsed) return base::fail(std::move(parsed.error()).context("access ticket"));
  const Json& v = *parsed;
  if (!v.is_object()) return base::failf("access ticket: invalid type: {}, expected an object", v.type_name());

  AccessTicket t;
  std::optional<base::Error> err;
  auto field = [&](const char* key, auto&& read) {
    if (err) return;
    auto it = v.find(key);
    if (it == v.end()) {
      err = base::Error(fmt::format("access ticket: missing field `{}`", key));
      return;
    }
    if (auto e = read(*it)) err = std::move(*e).context(fmt::format("access ticket: field `{}`", key));
  };
  auto uint_into = [](auto& out, std::uint64_t max) {
    return [&out, max](const Json& j) -> std::optional<base::Error> {
      auto r = json_uint(j, max);
      if (!r) return std::move(r.error());
      out = static_cast<std::remove_reference_t<decltype(out)>>(*r);
      return std::nullopt;
    };
  };
  auto string_into = [](std::string& out) {
    return [&out](const Json& j) -> std::optional<base::Error> {
      auto r = json_string(j);
      if (!r) return std::move(r.error());
      out = std::move(*r);
      return std::nullopt;
    };
  };
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  field("version", uint_into(t.version, std::numeric_limits<std::uint32_t>::max()));
  field("org", uint_into(t.org, u64max));
  field("hostPeer", uint_into(t.host_peer, u64max));
  field("viewerKey", string_into(t.viewer_key));
  field("perms", [&](const Json& j) -> std::optional<base::Error> {
    if (!j.is_object()) return base::Error(fmt::format("invalid type: {}, expected an object", j.type_name()));
    std::optional<base::Error> perr;
    boost::mp11::mp_for_each<codec::members_of<AccessPerms>>([&](auto D) {
      if (perr) return;
      auto it = j.find(D.name);
      if (it == j.end()) return;  // an absent flag is not granted
      if (!it->is_boolean()) {
        perr = base::Error(fmt::format("field `{}`: invalid type: {}, expected a boolean", D.name, it->type_name()));
        return;
      }
      t.perms.*D.pointer = it->template get<bool>();
    });
    return perr;
  });
  field("issued", uint_into(t.issued, u64max));
  field("expires", uint_into(t.expires, u64max));
  field("signature", string_into(t.signature));
  if (err) return base::fail(std::move(*err));
  return t;
}

std::string AccessTicket::to_json() const {
  json_form::OrderedJson o = json_form::OrderedJson::object();
  o["version"] = version;
  o["org"] = org;
  o["hostPeer"] = host_peer;
  o["viewerKey"] = viewer_key;
  json_form::OrderedJson p = json_form::OrderedJson::object();
  boost::mp11::mp_for_each<codec::members_of<AccessPerms>>([&](auto D) { p[D.name] = perms.*D.pointer; });
  o["perms"] = std::move(p);
  o["issued"] = issued;
  o["expires"] = expires;
  o["signature"] = signature;
  return json_form::dump(o);
}

Permissions narrow(const Permissions& s, const AccessPerms& t) {
  return Permissions{s.control && t.control, s.download && t.download,     s.upload && t.upload,
                     s.sound && t.sound,     s.microphone && t.microphone, s.admin && t.admin};
}

bool TicketClock::renew(const AccessPolicy& policy, const AccessTicket& ticket, std::uint64_t host_id,
                        const PublicKey& viewer_public, std::uint64_t now, const Permissions& current,
                        bool unattended) {
  auto granted = ticket.check(policy.key, policy.org, host_id, viewer_public, now);
  if (!granted) return false;
  if (unattended && !granted->unattended) return false;
  // The session's permissions do not grow: every flag it holds must still be granted.
  if (narrow(current, *granted) != current) return false;
  deadline = std::max(deadline, ticket.expires);
  return true;
}

std::uint64_t TicketClock::now(const base::Clock& clock) {
  auto s = clock.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace proto
