#include "core/rendezvous/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/short_code.hpp"
#include "core/rendezvous/openssl_reason.hpp"

namespace core {

TrustAnchors::TrustAnchors() = default;
TrustAnchors::~TrustAnchors() {
  for (void* c : certs_) X509_free(static_cast<X509*>(c));
}
TrustAnchors::TrustAnchors(TrustAnchors&& o) noexcept : certs_(std::move(o.certs_)) { o.certs_.clear(); }
TrustAnchors& TrustAnchors::operator=(TrustAnchors&& o) noexcept {
  if (this != &o) {
    for (void* c : certs_) X509_free(static_cast<X509*>(c));
    certs_ = std::move(o.certs_);
    o.certs_.clear();
  }
  return *this;
}

base::Result<TrustAnchors> TrustAnchors::from_pem(std::span<const std::string_view> pems) {
  TrustAnchors out;
  for (std::size_t i = 0; i < pems.size(); ++i) {
    BIO* bio = BIO_new_mem_buf(pems[i].data(), static_cast<int>(pems[i].size()));
    if (!bio) return base::failf("anchor {}: {}", i, openssl_reason());
    std::size_t before = out.certs_.size();
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.certs_.push_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the end of the input reads as an error
    if (out.certs_.size() == before) return base::failf("anchor {}: no certificate", i);
  }
  return out;
}

base::Result<TrustAnchors> TrustAnchors::builtin() { return from_pem(builtin_anchor_pems()); }

std::size_t TrustAnchors::size() const { return certs_.size(); }

std::vector<std::string> TrustAnchors::subjects() const {
  std::vector<std::string> out;
  for (void* c : certs_) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(static_cast<X509*>(c)), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.emplace_back(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  return out;
}

base::Result<std::shared_ptr<TlsConfig>> client_tls_config(const TrustAnchors& anchors) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return base::failf("TLS 1.3 refused: {}", openssl_reason());
  if (SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1)
    return base::failf("TLS 1.3 cipher suites refused: {}", openssl_reason());
  if (SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") != 1)
    return base::failf("key-exchange groups refused: {}", openssl_reason());
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  for (void* x : anchors.certificates()) {
    if (X509_STORE_add_cert(store, static_cast<X509*>(x)) != 1) ERR_clear_error();  // a duplicate is harmless
  }
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return std::make_shared<TlsConfig>(std::move(ctx));
}

base::Result<std::shared_ptr<TlsConfig>> builtin_tls_config() {
  auto anchors = TrustAnchors::builtin();
  if (!anchors) return base::fail(std::move(anchors).error().context("built-in trust anchors"));
  auto cfg = client_tls_config(*anchors);
  if (!cfg) return base::fail(std::move(cfg).error().context("TLS client configuration"));
  return cfg;
}

namespace {
class TlsCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int v) const override {
    return v == int(TlsError::BadCertificate) ? "invalid peer certificate" : "tls error";
  }
  std::string_view short_code(int v) const override {
    return v == int(TlsError::BadCertificate) ? "server_untrusted" : "";
  }
  Pass pass() const override { return Pass::certificate; }
};
}  // namespace

const std::error_category& tls_category() {
  static TlsCategory cat;
  return cat;
}
std::error_code make_error_code(TlsError e) { return {static_cast<int>(e), tls_category()}; }

}  // namespace core
