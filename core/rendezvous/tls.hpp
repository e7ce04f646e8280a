// The TLS of the server links: trust anchors and the client configuration.
//
// The configuration trusts only the anchors it is made from; the program's own are the public web
// root authorities built into it (never the system store). Nothing here is process-wide: whoever
// needs a configuration makes it once and keeps it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace core {

// The TLS errors of a link, found anywhere in an error's chain by find(tls_category()). A bad
// certificate has the short code "server_untrusted".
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

// The TLS client configuration of the links: TLS 1.3 only; suites TLS_AES_256_GCM_SHA384,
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
// A new configuration over the built-in anchors. The program makes it once and hands it to
// every link.
base::Result<std::shared_ptr<TlsConfig>> builtin_tls_config();

// The PEM texts of the built-in anchors (generated at build time).
std::span<const std::string_view> builtin_anchor_pems();

}  // namespace core

template <>
struct std::is_error_code_enum<core::TlsError> : std::true_type {};
