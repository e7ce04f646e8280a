#include "core/rendezvous/rendezvous.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/runtime.hpp"

namespace core {

using asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Names and addresses

namespace {

// Four decimal parts 0-255, no leading zeros, nothing else.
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

// An IPv6 address in its text form (no brackets, no zone).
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

// "a.b.c.d:port" or "[v6]:port" as a whole.
std::optional<tcp::endpoint> literal_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (auto v4 = strict_ipv4(host)) return tcp::endpoint(asio::ip::address_v4(*v4), *port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = ipv6_text(host.substr(1, host.size() - 2))) return tcp::endpoint(*v6, *port);
  }
  return std::nullopt;
}

base::Result<std::vector<tcp::endpoint>> system_resolve(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return base::fail("invalid socket address");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return base::fail("invalid port value");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  std::vector<tcp::endpoint> out;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), *port);
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id), *port);
    }
  }
  freeaddrinfo(res);
  return out;
}

base::Task<base::Result<std::vector<tcp::endpoint>>> resolve_on_pool(std::string text) {
  co_return system_resolve(text);
}

base::Error io_error(const boost::system::error_code& ec) { return base::Error(std::error_code(ec), ec.message()); }

}  // namespace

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
  if (auto v4 = strict_ipv4(name)) return (*v4)[0] == 127;
  if (auto v6 = ipv6_text(name)) return *v6 == asio::ip::address_v6::loopback();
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

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

// ---------------------------------------------------------------------------------------------
// Lookup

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
  if (auto ip = ip_literal(name)) {
    rv.tls_name = TlsName{TlsName::Kind::Ip, ip->to_string()};
  } else if (is_dns_name(name)) {
    rv.tls_name = TlsName{TlsName::Kind::Dns, name};
  } else {
    return base::fail(base::Error("invalid dns name").context(fmt::format("{}: not a valid server name", server)));
  }
  return rv;
}

base::Task<base::Result<Rendezvous>> Rendezvous::lookup(std::string server) {
  std::vector<tcp::endpoint> results;
  if (auto lit = literal_socket_address(server)) {
    results.push_back(*lit);
  } else {
    // On the blocking pool: the system resolver may take long.
    auto resolved = co_await asio::co_spawn(base::Runtime::shared().blocking_pool().get_executor(),
                                            resolve_on_pool(server), asio::use_awaitable);
    if (!resolved) co_return base::fail(std::move(resolved).error().context(fmt::format("resolve {}", server)));
    results = std::move(*resolved);
  }
  co_return from_resolved(server, results);
}

// ---------------------------------------------------------------------------------------------
// Trust anchors and the TLS configuration

namespace {
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}
}  // namespace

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

std::shared_ptr<TlsConfig> tls_config() {
  static const std::shared_ptr<TlsConfig> config = [] {
    auto anchors = TrustAnchors::builtin();
    if (!anchors) throw std::runtime_error("built-in trust anchors: " + anchors.error().message());
    auto cfg = client_tls_config(*anchors);
    if (!cfg) throw std::runtime_error("TLS client configuration: " + cfg.error().message());
    return *cfg;
  }();
  return config;
}

namespace {
class TlsCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int v) const override {
    return v == int(TlsError::BadCertificate) ? "invalid peer certificate" : "tls error";
  }
};
}  // namespace

const std::error_category& tls_category() {
  static TlsCategory cat;
  return cat;
}
std::error_code make_error_code(TlsError e) { return {static_cast<int>(e), tls_category()}; }

// ---------------------------------------------------------------------------------------------
// Connecting

base::Task<base::Result<ServerIo>> connect_with(Rendezvous rv, std::shared_ptr<TlsConfig> config) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const std::string dialled = endpoint_text(rv.link_addr.address(), rv.link_addr.port());
  {
    auto [ec] = co_await sock.async_connect(rv.link_addr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(io_error(ec).context(fmt::format("connect server {}", dialled)));
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (!rv.tls_name) co_return ServerIo(std::move(sock));

  const TlsName& name = *rv.tls_name;
  auto context = fmt::format("tls with server {} ({})", dialled, name.debug());
  ServerIo::Tls stream(std::move(sock), config->context());
  SSL* ssl = stream.native_handle();
  bool named = false;
  if (name.kind == TlsName::Kind::Dns) {
    std::string host = name.value;
    if (!host.empty() && host.back() == '.') host.pop_back();
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  } else {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.value.c_str()) == 1;
  }
  if (!named) {
    auto reason = openssl_reason();
    stream.lowest_layer().close(ignored);
    co_return base::fail(base::Error(reason).context(context));
  }
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    stream.lowest_layer().close(ignored);
    if (verify != X509_V_OK) {
      base::Error e(make_error_code(TlsError::BadCertificate),
                    fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify)));
      co_return base::fail(std::move(e).context(context));
    }
    co_return base::fail(io_error(ec).context(context));
  }
  co_return ServerIo(std::move(stream), std::move(config));
}

base::Task<base::Result<ServerIo>> Rendezvous::connect() const {
  if (!tls_name) return connect_with(*this, nullptr);
  return connect_with(*this, tls_config());
}

}  // namespace core
