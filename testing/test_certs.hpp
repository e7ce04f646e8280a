// Test certificate authority, made in memory for each test run (ECDSA P-256).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testcerts {

struct KeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDel {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
using CertPtr = std::unique_ptr<X509, CertDel>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline CertPtr new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

struct Issued {
  std::string cert_pem;  // the leaf followed by nothing else (the authority is the anchor)
  std::string key_pem;
};

class Authority {
public:
  explicit Authority(const std::string& name = "Tessaline Test Root") {
    key_.reset(EVP_EC_gen("P-256"));
    check(key_ != nullptr, "key");
    cert_ = new_cert(key_.get(), name, 1);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    add_ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "sign root");
  }

  [[nodiscard]] std::string pem() const { return pem_of(cert_.get()); }

  // A server certificate for `san`, e.g. "DNS:rdv.test" or "IP:127.0.0.1".
  [[nodiscard]] Issued issue(const std::string& san) {
    KeyPtr k(EVP_EC_gen("P-256"));
    check(k != nullptr, "leaf key");
    auto c = new_cert(k.get(), "tessaline test server", ++serial_);
    X509_set_issuer_name(c.get(), X509_get_subject_name(cert_.get()));
    add_ext(c.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(c.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), cert_.get(), NID_subject_alt_name, san.c_str());
    add_ext(c.get(), cert_.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(c.get(), key_.get(), EVP_sha256()) > 0, "sign leaf");
    return {pem_of(c.get()), pem_of(k.get())};
  }

private:
  KeyPtr key_;
  CertPtr cert_;
  long serial_ = 1;
};

}  // namespace testcerts
