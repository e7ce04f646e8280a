// Where the rendezvous server is, and the link to it.
//
// A server named by a loopback name ("localhost", 127.x.x.x, ::1) is reached by plain TCP on the
// configured port. Any other server is reached by TLS 1.3 on the next port up, with the host part
// of the server text as the TLS server name; the server's own (UDP) address keeps the configured
// port. The TLS client configuration trusts only the public web root authorities built into the
// program (never the system store), and is created once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/rendezvous/server_io.hpp"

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
  // bracketed IPv6 address). Names go to the system resolver on the runtime's blocking pool.
  static base::Task<base::Result<Rendezvous>> lookup(std::string server);
  // The part of lookup after resolution: picks the address and decides on TLS.
  static base::Result<Rendezvous> from_resolved(std::string_view server,
                                                std::span<const asio::ip::tcp::endpoint> results);

  // Opens a new link: TCP to link_addr (Nagle off), then TLS when tls_name is set. No deadline.
  [[nodiscard]] base::Task<base::Result<ServerIo>> connect() const;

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
// Writes "1.2.3.4:5" or "[::1]:5".
[[nodiscard]] std::string endpoint_text(const asio::ip::address& a, std::uint16_t port);

// The TLS errors of a link, found anywhere in an error's chain by find(tls_category()).
enum class TlsError {
  // The server's certificate does not lead to a trusted anchor, or is not valid for the name.
  BadCertificate = 1,
};
const std::error_category& tls_category();
std::error_code make_error_code(TlsError e);

// Trust anchors: root certificates that a server's chain must lead to.
class TrustAnchors {
public:
  TrustAnchors();
  ~TrustAnchors();
  TrustAnchors(TrustAnchors&&) noexcept;
  TrustAnchors& operator=(TrustAnchors&&) noexcept;

  // Parses PEM certificates (each text one or more "BEGIN CERTIFICATE" blocks).
  static base::Result<TrustAnchors> from_pem(std::span<const std::string_view> pems);
  // The public web root authorities built into the program, in list order.
  static base::Result<TrustAnchors> builtin();

  [[nodiscard]] std::size_t size() const;
  // The subject of each anchor, one line each ("CN=..., O=...").
  [[nodiscard]] std::vector<std::string> subjects() const;
  // The certificates (X509*), for the TLS library.
  [[nodiscard]] const std::vector<void*>& certificates() const { return certs_; }

private:
  std::vector<void*> certs_;  // X509*, owned
};

// The one TLS client configuration of the links: TLS 1.3 only; suites TLS_AES_256_GCM_SHA384,
// TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256; groups X25519, secp256r1, secp384r1;
// the server authenticated against the given anchors and the server name; no client
// certificate; no application-protocol negotiation; no revocation lists.
class TlsConfig {
public:
  explicit TlsConfig(asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
  [[nodiscard]] asio::ssl::context& context() const { return ctx_; }

private:
  mutable asio::ssl::context ctx_;
};

base::Result<std::shared_ptr<TlsConfig>> client_tls_config(const TrustAnchors& anchors);
// The process-wide configuration over the built-in anchors, built on first use.
std::shared_ptr<TlsConfig> tls_config();

// Opens a link as Rendezvous::connect does, with the given TLS configuration in place of the
// process-wide one (tests use it to trust a test authority).
base::Task<base::Result<ServerIo>> connect_with(Rendezvous rv, std::shared_ptr<TlsConfig> config);

// The PEM texts of the built-in anchors (generated at build time).
std::span<const std::string_view> builtin_anchor_pems();

}  // namespace core

template <>
struct std::is_error_code_enum<core::TlsError> : std::true_type {};
