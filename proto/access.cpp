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

}  // namespace proto

namespace proto::json_form {

// The account server's form: camel-case keys; a permission flag it leaves out is not granted.
template <>
struct JsonForm<AccessTicket> {
  static constexpr Keys keys = Keys::camel;
  static base::Result<AccessPerms> read(Field<&AccessTicket::perms>, const Json& j) {
    if (!j.is_object()) return wrong_type("an object", j);
    AccessPerms perms;
    std::optional<base::Error> err;
    for_each_field(perms, [&](const std::string& key, bool& flag) {
      auto it = j.find(key);
      if (err || it == j.end()) return;
      auto r = read_value<bool>(*it);
      if (!r) err = std::move(r.error()).context(fmt::format("field `{}`", key));
      else flag = *r;
    });
    if (err) return base::fail(std::move(*err));
    return perms;
  }
};

}  // namespace proto::json_form

namespace proto {

base::Result<AccessTicket> AccessTicket::from_json(std::string_view text) {
  auto parsed = json_form::parse_strict(text);
  if (!parsed) return base::fail(std::move(parsed.error()).context("access ticket"));
  if (!parsed->is_object()) return base::failf("access ticket: invalid type: {}, expected an object", parsed->type_name());
  return base::with_context(json_form::read_fields<AccessTicket>(*parsed), "access ticket");
}

std::string AccessTicket::to_json() const { return json_form::dump(json_form::to_json(*this)); }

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
