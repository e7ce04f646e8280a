#include "tools/https-lab/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "testing/test_certs.hpp"

namespace tools::https_lab {

namespace {

using tcp = asio::ip::tcp;

// What the connections of one server share; lives as long as the server's io_context.
struct ConnectionParts {
  Handler handler;
  std::atomic<std::uint64_t> handshakes{0};
  std::string what;  // names the connection tasks
};

base::Task<> https_lab_connection(ConnectionParts& parts, TlsStream stream) {
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ++parts.handshakes;
  auto serve = parts.handler(stream);
  co_await std::move(serve);
}

base::Task<> https_lab_accept(ConnectionParts& parts, tcp::acceptor& acceptor, asio::ssl::context& tls) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The server's context owns the connection's task: stopping the server drops it.
    base::spawn_logged(acceptor.get_executor(), https_lab_connection(parts, TlsStream(std::move(socket), tls)),
                       parts.what.c_str());
  }
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  ConnectionParts parts;
  std::string accept_what;
  std::string ca_pem;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Declared after what its tasks use: it goes first, with the tasks.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  base::Thread thread;
};

Server::Server(ServerConfig config, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->parts.handler = std::move(handler);
  impl_->parts.what = config.name + " connection";
  impl_->accept_what = config.name + " accept";
  impl_->config = std::move(config);
}

Server::~Server() { stop(); }

base::Status Server::start() {
  auto& i = *impl_;
  const auto& name = i.config.name;
  std::string chain = i.config.cert_chain_pem, key = i.config.key_pem;
  if (chain.empty() || key.empty()) {
    testcerts::Authority authority(i.config.authority);
    auto issued = authority.issue("IP:127.0.0.1,DNS:localhost");
    i.ca_pem = authority.pem();
    chain = issued.cert_pem;
    key = issued.key_pem;
  }
  boost::system::error_code ec;
  i.tls.use_certificate_chain(asio::buffer(chain), ec);
  if (!ec) i.tls.use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("{} certificate", name)));
  const auto address = asio::ip::make_address(i.config.host, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("{} address", name)));
  const tcp::endpoint endpoint(address, i.config.port);
  i.acceptor.open(endpoint.protocol(), ec);
  if (!ec) i.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) i.acceptor.bind(endpoint, ec);
  if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("{} listen {}", name, i.config.host)));
  i.port = i.acceptor.local_endpoint().port();
  base::spawn_logged(i.io.get_executor(), https_lab_accept(i.parts, i.acceptor, i.tls), i.accept_what.c_str());
  i.thread = base::Thread(name, [&io = i.io] { io.run(); });
  return {};
}

void Server::stop() {
  auto& i = *impl_;
  if (!i.thread.running()) return;
  i.io.stop();
  i.thread.reset();
}

std::uint16_t Server::port() const { return impl_->port; }
std::string Server::base_url() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }
std::string Server::ca_pem() const { return impl_->ca_pem; }
std::uint64_t Server::handshakes() const { return impl_->parts.handshakes.load(); }

std::map<std::string, std::string> lower_case_fields(const boost::beast::http::fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[name] = std::string(field.value());
  }
  return out;
}

base::Task<> drain(TlsStream& stream) {
  boost::system::error_code ec;
  std::array<char, 4096> sink{};
  while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace tools::https_lab
