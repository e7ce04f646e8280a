#include "proto/random.hpp"

#include <sodium.h>

#include <stdexcept>

#include "base/sodium.hpp"

namespace proto {

void os_random(std::span<std::uint8_t> out) {
  base::require_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace proto
