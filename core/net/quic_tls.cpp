#include "core/net/quic_tls.hpp"

#include <ctime>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace core::quic {

const char* const tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256";

namespace {

base::Error gnutls_error(const char* what, int rv) {
  return base::Error::format("{}: {}", what, gnutls_strerror(rv));
}

struct Privkey {
  gnutls_x509_privkey_t k = nullptr;
  ~Privkey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

base::Result<std::shared_ptr<const TlsIdentity>> make_self_signed_identity() {
  return make_self_signed_identity(CertificateSpec{});
}

base::Result<std::shared_ptr<const TlsIdentity>> make_self_signed_identity(const CertificateSpec& spec) {
  Privkey key;
  Crt crt;
  int rv;
  if ((rv = gnutls_x509_privkey_init(&key.k)) < 0) return base::fail(gnutls_error("key", rv));
  if ((rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0)) < 0)
    return base::fail(gnutls_error("generate key", rv));
  if ((rv = gnutls_x509_crt_init(&crt.c)) < 0) return base::fail(gnutls_error("certificate", rv));
  unsigned char serial[16];
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return base::fail(gnutls_error("serial", rv));
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  std::time_t now = std::time(nullptr);
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_dn(crt.c, "CN=tessaline", nullptr)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, now + spec.not_before_offset_s)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, now + spec.not_after_offset_s)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, spec.dns_name.data(),
                                                 static_cast<unsigned>(spec.dns_name.size()), GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.c, key.k)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)) < 0)
    return base::fail(gnutls_error("make certificate", rv));

  auto id = std::make_shared<TlsIdentity>();
  gnutls_datum_t der{};
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der)) < 0)
    return base::fail(gnutls_error("export certificate", rv));
  id->certificate_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  if ((rv = gnutls_certificate_allocate_credentials(&id->credentials)) < 0)
    return base::fail(gnutls_error("credentials", rv));
  if ((rv = gnutls_certificate_set_x509_key(id->credentials, &crt.c, 1, key.k)) < 0)
    return base::fail(gnutls_error("set certificate", rv));
  return std::shared_ptr<const TlsIdentity>(std::move(id));
}

base::Result<std::shared_ptr<AnyCert>> AnyCert::make() {
  auto a = std::shared_ptr<AnyCert>(new AnyCert());
  int rv = gnutls_certificate_allocate_credentials(&a->cred_);
  if (rv < 0) return base::fail(gnutls_error("credentials", rv));
  // No trust store and no verification function: any certificate chain, name and time passes.
  return a;
}

AnyCert::~AnyCert() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

namespace {

base::Status common_setup(gnutls_session_t s, const std::string& alpn, unsigned alpn_flags) {
  const char* err = nullptr;
  int rv = gnutls_priority_set_direct(s, tls_priority, &err);
  if (rv < 0) return base::fail(gnutls_error("tls priority", rv));
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s, &proto, 1, alpn_flags)) < 0) return base::fail(gnutls_error("alpn", rv));
  return {};
}

}  // namespace

base::Result<gnutls_session_t> make_server_session(const TlsIdentity& id, const std::string& alpn, void* conn_ref) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return base::fail(gnutls_error("tls session", rv));
  auto done = [&](base::Error e) {
    gnutls_deinit(s);
    return base::fail(std::move(e));
  };
  if (auto st = common_setup(s, alpn, GNUTLS_ALPN_MANDATORY); !st) return done(st.error());
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return done(base::Error("quic tls set-up"));
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials)) < 0)
    return done(gnutls_error("tls credentials", rv));
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  gnutls_session_set_ptr(s, conn_ref);
  return s;
}

base::Result<gnutls_session_t> make_client_session(const AnyCert& cred, const std::string& alpn,
                                                   const std::string& server_name, void* conn_ref) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return base::fail(gnutls_error("tls session", rv));
  auto done = [&](base::Error e) {
    gnutls_deinit(s);
    return base::fail(std::move(e));
  };
  if (auto st = common_setup(s, alpn, 0); !st) return done(st.error());
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return done(base::Error("quic tls set-up"));
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.credentials())) < 0)
    return done(gnutls_error("tls credentials", rv));
  if ((rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0)
    return done(gnutls_error("server name", rv));
  gnutls_session_set_ptr(s, conn_ref);
  return s;
}

std::string selected_alpn(gnutls_session_t s) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(s, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

std::vector<std::uint8_t> peer_certificate(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return {};
  return std::vector<std::uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

}  // namespace core::quic
