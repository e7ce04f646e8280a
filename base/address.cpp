#include "base/address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace base {

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

std::optional<std::array<std::uint8_t, 4>> strict_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t len = i - start;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = start; k < i; ++k) v = v * 10 + unsigned(s[k] - '0');
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<asio::ip::address_v6> ipv6_text(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  std::string z(s);
  asio::ip::address_v6::bytes_type b{};
  if (inet_pton(AF_INET6, z.c_str(), b.data()) != 1) return std::nullopt;
  return asio::ip::address_v6(b);
}

std::optional<asio::ip::address> ip_literal(std::string_view s) {
  if (auto v4 = strict_ipv4(s)) return asio::ip::address(asio::ip::address_v4(*v4));
  if (auto v6 = ipv6_text(s)) return asio::ip::address(*v6);
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (auto v4 = strict_ipv4(host)) return SocketAddress{asio::ip::address_v4(*v4), *port};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    if (auto v6 = ipv6_text(host.substr(1, host.size() - 2))) return SocketAddress{*v6, *port};
  return std::nullopt;
}

}  // namespace base
