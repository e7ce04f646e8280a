#include "base/sodium.hpp"

#include <sodium.h>

#include <stdexcept>

namespace base {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void require_sodium() {
  if (!sodium_ready()) throw std::runtime_error("libsodium failed to start");
}

}  // namespace base
