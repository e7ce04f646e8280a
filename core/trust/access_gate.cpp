#include "core/trust/access_gate.hpp"

namespace core::access_gate {

std::expected<Admitted, Denied> admit(const proto::AccessPolicy& policy, const proto::AccessTicket& ticket,
                                      std::uint64_t host_id, const proto::PublicKey& viewer_public, std::uint64_t now,
                                      bool unattended) {
  auto perms = ticket.check(policy.key, policy.org, host_id, viewer_public, now);
  if (!perms) return std::unexpected(Denied::Invalid);
  if (unattended && !perms->unattended) return std::unexpected(Denied::NoUnattended);
  return Admitted{ticket.expires, *perms};
}

}  // namespace core::access_gate
