// The one start of libsodium: every user of the library asks here first.
#pragma once

namespace base {

// Starts libsodium once per process; true when it runs.
[[nodiscard]] bool sodium_ready();
// The same, throwing std::runtime_error when libsodium cannot start.
void require_sodium();

}  // namespace base
