// https-lab: the skeleton of a small, real HTTPS server for the stand-in servers of tests.
//
// It listens on one TCP port (127.0.0.1, port 0: a free port by default) with TLS, its
// certificate issued by a test authority of its own (or one given), runs on a thread of its own
// and does the TLS handshake of every connection it accepts, counting them. What is said on a
// connection is the handler's: it gets the stream once the handshake is done, and the
// connection closes when its task ends. Stopping the server drops every connection.
//
// start() and stop() are for the owner; the other members are safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace tools::https_lab {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Serves one connection, its handshake done. The stream lives until the task ends.
using Handler = std::function<base::Task<>(TlsStream&)>;

struct ServerConfig {
  // Names the server's thread, its tasks and its failures ("account-lab").
  std::string name = "https-lab";
  // The name of the test authority that issues the certificate when none is given.
  std::string authority = "Tessaline Lab";
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // PEM certificate chain and key; empty: the server's own authority issues one for 127.0.0.1
  // and localhost.
  std::string cert_chain_pem;
  std::string key_pem;
};

class Server {
public:
  Server(ServerConfig config, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving.
  base::Status start();
  // Stops serving and drops every connection; also done by the destructor.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The authority that issued the certificate (empty when the certificate was given).
  [[nodiscard]] std::string ca_pem() const;
  // TLS handshakes completed so far.
  [[nodiscard]] std::uint64_t handshakes() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The header fields of a request, names in lower case (a repeated name keeps its last value).
std::map<std::string, std::string> lower_case_fields(const boost::beast::http::fields& fields);

// Reads and drops whatever comes until the client goes (or the stream fails).
base::Task<> drain(TlsStream& stream);

}  // namespace tools::https_lab
