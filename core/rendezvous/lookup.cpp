#include "core/rendezvous/lookup.hpp"

#include <algorithm>
#include <cctype>

namespace core {

using asio::ip::tcp;

std::string TlsName::debug() const {
  if (kind == Kind::Dns) return fmt::format("DnsName(\"{}\")", value);
  return fmt::format("IpAddress({})", value);
}

bool is_loopback_name(std::string_view name) {
  if (name.size() == 9) {
    constexpr std::string_view lh = "localhost";
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i)
      if (std::tolower(static_cast<unsigned char>(name[i])) != lh[i]) same = false;
    if (same) return true;
  }
  if (auto v4 = base::strict_ipv4(name)) return (*v4)[0] == 127;
  if (auto v6 = base::ipv6_text(name)) return *v6 == asio::ip::address_v6::loopback();
  return false;
}

base::Result<std::string_view> host_part(std::string_view server) {
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return base::failf("{}: expected host:port", server);
  auto host = server.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

std::optional<tcp::endpoint> choose_address(std::span<const tcp::endpoint> results) {
  for (const auto& ep : results)
    if (ep.address().is_v4()) return ep;
  if (results.empty()) return std::nullopt;
  return results.front();
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<Rendezvous> Rendezvous::from_resolved(std::string_view server, std::span<const tcp::endpoint> results) {
  auto chosen = choose_address(results);
  if (!chosen) return base::failf("{} has no address", server);
  auto host = host_part(server);
  if (!host) return base::fail(std::move(host).error());
  Rendezvous rv;
  rv.addr = asio::ip::udp::endpoint(chosen->address(), chosen->port());
  if (is_loopback_name(*host)) {
    rv.link_addr = *chosen;
    return rv;
  }
  if (chosen->port() == 65535) return base::failf("{}: no port above for TLS", server);
  rv.link_addr = tcp::endpoint(chosen->address(), static_cast<std::uint16_t>(chosen->port() + 1));
  std::string name(*host);
  if (auto ip = base::ip_literal(name)) {
    rv.tls_name = TlsName{TlsName::Kind::Ip, ip->to_string()};
  } else if (is_dns_name(name)) {
    rv.tls_name = TlsName{TlsName::Kind::Dns, name};
  } else {
    return base::fail(base::Error("invalid dns name").context(fmt::format("{}: not a valid server name", server)));
  }
  return rv;
}

namespace {

base::Task<base::Result<std::vector<tcp::endpoint>>> resolve(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) co_return base::fail("invalid socket address");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::parse_port(text.substr(colon + 1));
  if (!port) co_return base::fail("invalid port value");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(host, std::to_string(*port), tcp::resolver::numeric_service,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(base::Error(std::error_code(ec), ec.message()));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : found) out.push_back(entry.endpoint());
  co_return out;
}

}  // namespace

base::Task<base::Result<Rendezvous>> Rendezvous::lookup(std::string server) {
  std::vector<tcp::endpoint> results;
  if (auto lit = base::parse_socket_address(server)) {
    results.emplace_back(lit->address, lit->port);
  } else {
    auto resolved = co_await resolve(server);
    if (!resolved) co_return base::fail(std::move(resolved).error().context(fmt::format("resolve {}", server)));
    results = std::move(*resolved);
  }
  co_return from_resolved(server, results);
}

}  // namespace core
