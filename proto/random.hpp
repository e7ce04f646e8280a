// The source of fresh secret randomness for key agreement. Production code draws from the
// operating system; tests inject a fixed stream so that a whole exchange can be replayed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace proto {

// Fills the span with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The operating system's secure random source.
void os_random(std::span<std::uint8_t> out);

}  // namespace proto
