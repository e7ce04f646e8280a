// TLS 1.3 inside QUIC with GnuTLS: the host's fresh self-signed certificate and the session
// set-up for both roles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "base/error.hpp"

namespace core::quic {

// A certificate with its private key, held only in memory.
struct TlsIdentity {
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();

  gnutls_certificate_credentials_t credentials = nullptr;
  std::vector<std::uint8_t> certificate_der;
};

// A new ECDSA P-256 key and a self-signed certificate (ECDSA with SHA-256) whose only subject
// alternative name is the DNS name "tessaline".
base::Result<std::shared_ptr<const TlsIdentity>> make_self_signed_identity();

// The same with another name or validity period (tests present odd certificates with it).
struct CertificateSpec {
  std::string dns_name = "tessaline";
  std::int64_t not_before_offset_s = -24 * 3600;  // from now
  std::int64_t not_after_offset_s = 3650LL * 24 * 3600;
};
base::Result<std::shared_ptr<const TlsIdentity>> make_self_signed_identity(const CertificateSpec& spec);

// TLS 1.3 only; AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; X25519, P-256, P-384.
extern const char* const tls_priority;

// Client credentials that accept any server certificate: the handshake signature is still
// checked against the certificate's key, but not who the certificate names.
class AnyCert {
public:
  static base::Result<std::shared_ptr<AnyCert>> make();
  ~AnyCert();
  gnutls_certificate_credentials_t credentials() const { return cred_; }

private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// Sets up a session for QUIC in the given role with ALPN `alpn`; `conn_ref` is the
// ngtcp2_crypto_conn_ref that leads back to the connection.
base::Result<gnutls_session_t> make_server_session(const TlsIdentity& id, const std::string& alpn, void* conn_ref);
base::Result<gnutls_session_t> make_client_session(const AnyCert& cred, const std::string& alpn,
                                                   const std::string& server_name, void* conn_ref);

// The negotiated application protocol, empty when none.
std::string selected_alpn(gnutls_session_t s);
// The peer's first certificate (DER), empty when none.
std::vector<std::uint8_t> peer_certificate(gnutls_session_t s);

}  // namespace core::quic
