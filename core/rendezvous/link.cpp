#include "core/rendezvous/link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/rendezvous/openssl_reason.hpp"

namespace core {

using asio::ip::tcp;

namespace {
base::Error io_error(const boost::system::error_code& ec) { return base::Error(std::error_code(ec), ec.message()); }
}  // namespace

base::Task<base::Result<ServerIo>> connect_with(Rendezvous rv, std::shared_ptr<TlsConfig> config) {
  const std::string dialled = base::endpoint_text(rv.link_addr);
  if (rv.tls_name && !config)
    co_return base::failf("connect server {}: no TLS configuration for {}", dialled, rv.tls_name->debug());
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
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

}  // namespace core
