// The short snake_case codes that the pages receive in place of error messages.
//
// Each error category that has codes of its own says them itself by deriving from
// CodedCategory; this mapping knows no category but the operating system's.
#pragma once

#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace base {

class CodedCategory : public std::error_category {
public:
  // Which pass of short_code looks at the category's errors.
  enum class Pass {
    typed,        // refusals and failures with a meaning of their own ("host_offline", "busy", …)
    certificate,  // a peer that could not be trusted ("server_untrusted")
  };
  // The code of one value of the category; empty for a value without one.
  [[nodiscard]] virtual std::string_view short_code(int value) const = 0;
  [[nodiscard]] virtual Pass pass() const { return Pass::typed; }
};

// Maps an error with its whole chain to one code, in three passes from the outermost layer
// inwards:
//   1. a typed refusal or failure of a coded category (a server refusal, a handshake or
//      admission refusal, "p2p_failed", a QUIC failure, …);
//   2. a certificate failure of a coded category ("server_untrusted");
//   3. an operating-system error: refused, unreachable, timed out or a name that did not
//      resolve ("server_unreachable");
//      reset, aborted, not connected or an unexpected end of file ("connection_lost").
// Anything else is "unknown". A typed refusal deeper in the chain thus wins over an I/O error
// nearer the surface.
[[nodiscard]] std::string_view short_code(const Error& e);

}  // namespace base
