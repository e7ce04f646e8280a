// Socket addresses as text: the one writer and the one strict reader of "1.2.3.4:5" and
// "[::1]:5", for every module that logs, sends or reads addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace base {

// Writes "1.2.3.4:5" or "[::1]:5".
[[nodiscard]] std::string endpoint_text(const asio::ip::address& a, std::uint16_t port);
template <typename Endpoint>
[[nodiscard]] std::string endpoint_text(const Endpoint& e) {
  return endpoint_text(e.address(), e.port());
}

// Four decimal parts 0-255, no leading zeros, nothing else.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> strict_ipv4(std::string_view s);
// An IPv6 address in its text form (no brackets, no zone).
[[nodiscard]] std::optional<asio::ip::address_v6> ipv6_text(std::string_view s);
// Either of the two.
[[nodiscard]] std::optional<asio::ip::address> ip_literal(std::string_view s);
// A decimal port 0-65535 (one to five digits, nothing else).
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view s);

struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// "a.b.c.d:port" (strict_ipv4) or "[v6]:port" (ipv6_text) as a whole, else nothing.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace base
