// Strict standard Base64, as signatures and picture data URLs carry it.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sodium.hpp"

namespace base {

// Decodes standard Base64 strictly (padding required, no white space, nothing after it);
// nothing on any fault or when libsodium cannot start.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> strict_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace base
