// The short snake_case codes that the pages receive in place of error messages.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace core::error {

// Maps an error with its whole chain to one code, in three passes from the outermost layer
// inwards:
//   1. a server refusal ("host_offline", …), a handshake or admission refusal ("busy", …),
//      "p2p_failed", or a QUIC connection or stream failure ("connection_lost");
//   2. the rendezvous link's certificate failure ("server_untrusted");
//   3. an operating-system error: refused, unreachable or timed out ("server_unreachable");
//      reset, aborted, not connected or an unexpected end of file ("connection_lost").
// Anything else is "unknown". A typed refusal deeper in the chain thus wins over an I/O error
// nearer the surface.
[[nodiscard]] std::string_view error_code(const base::Error& e);

}  // namespace core::error
