// The access gate of a host bound to an organisation: admits a viewer only with a valid access
// ticket, and narrows the session's permissions to what the ticket grants.
#pragma once

#include <cstdint>
#include <expected>

#include "proto/access.hpp"

namespace core::access_gate {

// Why the gate refused a viewer.
// Its debug text (codec::debug_string) is the variant name, as the host's log line shows it.
enum class Denied : std::uint8_t {
  Invalid,       // the ticket failed its check
  NoUnattended,  // nobody at the host accepts the session and the ticket lacks `unattended`
};
BOOST_DESCRIBE_ENUM(Denied, Invalid, NoUnattended)
TL_ENUM_NAME(Denied)

struct Admitted {
  std::uint64_t expires = 0;  // where the session's TicketClock starts
  proto::AccessPerms perms;
};

// Checks the viewer's ticket at admission. `unattended`: nobody at the host is accepting this
// session.
[[nodiscard]] std::expected<Admitted, Denied> admit(const proto::AccessPolicy& policy,
                                                    const proto::AccessTicket& ticket, std::uint64_t host_id,
                                                    const proto::PublicKey& viewer_public, std::uint64_t now,
                                                    bool unattended);

using proto::narrow;

}  // namespace core::access_gate
