// Where the rendezvous server is: the server text ("host:port") looked up into a Rendezvous.
//
// A server named by a loopback name ("localhost", 127.x.x.x, ::1) is reached by plain TCP on the
// configured port. Any other server is reached by TLS 1.3 on the next port up, with the host part
// of the server text as the TLS server name; the server's own (UDP) address keeps the configured
// port.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/address.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace core {

// The TLS server name: a DNS name (also sent as the server name indication) or an IP address.
struct TlsName {
  enum class Kind { Dns, Ip };
  Kind kind = Kind::Dns;
  std::string value;
  // "DnsName(\"rv.example.org\")" or "IpAddress(192.0.2.7)".
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const TlsName&, const TlsName&) = default;
};

// A looked-up server. A plain value; copy freely.
struct Rendezvous {
  asio::ip::udp::endpoint addr;       // the server at its configured port: UDP probes and relays
  asio::ip::tcp::endpoint link_addr;  // what a link dials: addr, or port + 1 for TLS
  std::optional<TlsName> tls_name;    // absent: plain TCP

  // Resolves the server text ("host:port"; the host a DNS name, a dotted IPv4 address or a
  // bracketed IPv6 address). Names go to asio's resolver on the caller's executor, which waits
  // for the system resolver without blocking the caller's threads.
  static base::Task<base::Result<Rendezvous>> lookup(std::string server);
  // The part of lookup after resolution: picks the address and decides on TLS.
  static base::Result<Rendezvous> from_resolved(std::string_view server,
                                                std::span<const asio::ip::tcp::endpoint> results);

  friend bool operator==(const Rendezvous&, const Rendezvous&) = default;
};

// "localhost" in any letter case, a strict dotted IPv4 address 127.x.x.x, or an IPv6 address
// equal to ::1 (unbracketed, no zone).
[[nodiscard]] bool is_loopback_name(std::string_view name);
// The host part of "host:port" without IPv6 brackets, as a slice of `server`.
[[nodiscard]] base::Result<std::string_view> host_part(std::string_view server);
// The first IPv4 address of the resolver's results, else the first one; none for no results.
[[nodiscard]] std::optional<asio::ip::tcp::endpoint> choose_address(std::span<const asio::ip::tcp::endpoint> results);
// A valid DNS name (labels of letters, digits, '-' and '_', 1 to 63 bytes, no '-' at either end,
// at most 253 bytes, one trailing dot allowed, not all digits).
[[nodiscard]] bool is_dns_name(std::string_view name);

}  // namespace core
