// Device IDs as people see and type them, and the registration proof a device gives the
// rendezvous server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/keys.hpp"

namespace proto::id {

inline constexpr std::string_view registration_label = "tessaline-register-v1";
using Nonce = std::array<std::uint8_t, 32>;

// Decimal digits with a hyphen before every group of three counted from the right.
[[nodiscard]] std::string format_id(std::uint64_t id);
// Drops hyphens and Unicode white space; what remains must be exactly nine ASCII digits.
[[nodiscard]] std::optional<std::uint64_t> parse_id(std::string_view typed);
// The 53 bytes that are signed: the label followed by the server's nonce.
[[nodiscard]] std::array<std::uint8_t, 53> registration_message(const Nonce& nonce);
[[nodiscard]] Signature sign_registration(const SigningKey& key, const Nonce& nonce);
[[nodiscard]] bool verify_registration(const PublicKey& key, const Nonce& nonce, const Signature& sig);

}  // namespace proto::id
