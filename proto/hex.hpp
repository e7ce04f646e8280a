// Hexadecimal text for keys and signatures held as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace proto {

// Two lower-case hexadecimal digits per byte, in order.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);

// Reads exactly 2N hexadecimal digits (either case, high digit first) into N bytes.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace proto
