#include "proto/random.hpp"

#include <sodium.h>

#include <stdexcept>

namespace proto {

void os_random(std::span<std::uint8_t> out) {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to start");
  randombytes_buf(out.data(), out.size());
}

}  // namespace proto
