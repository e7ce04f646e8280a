#include "core/net/transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include "base/address.hpp"
#include "base/log.hpp"
#include "base/short_code.hpp"
#include "core/net/quic_tls.hpp"

namespace core::transport {

namespace {

class TransportCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int) const override { return "p2p_failed"; }
  std::string_view short_code(int) const override { return "p2p_failed"; }
};

}  // namespace

const std::error_category& transport_category() {
  static TransportCategory cat;
  return cat;
}
std::error_code make_error_code(TransportErrc e) { return {static_cast<int>(e), transport_category()}; }

base::Error p2p_failed() { return base::Error(make_error_code(TransportErrc::p2p_failed), "p2p_failed"); }
base::Error p2p_failed(const base::Error& reason) {
  base::Error e = reason;
  return std::move(e.context(make_error_code(TransportErrc::p2p_failed), "p2p_failed"));
}
bool is_p2p_failed(const base::Error& e) { return static_cast<bool>(e.find(transport_category())); }

void roomy_buffers(udp::socket& socket) {
  for (int mib : {8, 6, 4, 2}) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(mib << 20), ec);
    if (!ec) break;
  }
  for (int mib : {4, 2, 1}) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::send_buffer_size(mib << 20), ec);
    if (!ec) break;
  }
}

base::Result<std::vector<asio::ip::address>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::fail(std::error_code(errno, std::system_category()));
  std::vector<asio::ip::address> out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> candidates_from(const std::vector<asio::ip::address>& addrs, std::uint16_t port) {
  std::vector<std::string> out;
  for (auto& a : addrs) {
    if (out.size() == max_candidates) break;
    if (!a.is_v4()) continue;  // ::1 and every other IPv6 address
    auto b = a.to_v4().to_bytes();
    if (b[0] == 127) continue;
    if (b[0] == 169 && b[1] == 254) continue;
    out.push_back(fmt::format("{}:{}", a.to_string(), port));
  }
  return out;
}

base::Task<base::Result<Bound>> bind() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return base::fail(base::Error(std::error_code(ec.value(), std::system_category())).context("bind udp"));
  roomy_buffers(socket);
  auto local = socket.local_endpoint(ec);
  if (ec) {
    socket.close();
    co_return base::fail(std::error_code(ec.value(), std::system_category()));
  }
  auto addrs = interface_addresses();
  auto candidates = candidates_from(addrs ? *addrs : std::vector<asio::ip::address>{}, local.port());
  co_return Bound{std::move(socket), std::move(candidates)};
}

std::shared_ptr<const quic::TransportConfig> transport_config() {
  return std::make_shared<const quic::TransportConfig>();
}

base::Result<quic::Endpoint> host_endpoint_on(std::shared_ptr<DatagramSocket> socket, asio::any_io_executor ex,
                                              std::string alpn_override) {
  auto id = quic::make_self_signed_identity();
  if (!id) return base::fail(std::move(id.error()));
  quic::ServerConfig cfg{transport_config(), std::move(*id), std::move(alpn_override)};
  return quic::Endpoint::server(std::move(socket), std::move(cfg), std::move(ex));
}

base::Result<quic::Endpoint> host_endpoint(udp::socket socket) {
  auto ex = socket.get_executor();
  return host_endpoint_on(std::make_shared<UdpDatagrams>(std::move(socket)), std::move(ex));
}

base::Result<quic::Endpoint> viewer_endpoint_on(std::shared_ptr<DatagramSocket> socket, asio::any_io_executor ex,
                                                std::string alpn_override) {
  quic::ClientConfig cfg{transport_config(), std::move(alpn_override)};
  return quic::Endpoint::client(std::move(socket), std::move(cfg), std::move(ex));
}

base::Result<quic::Endpoint> viewer_endpoint(udp::socket socket) {
  auto ex = socket.get_executor();
  return viewer_endpoint_on(std::make_shared<UdpDatagrams>(std::move(socket)), std::move(ex));
}

namespace {

base::Task<base::Result<quic::Connection>> accept_one(quic::Endpoint& endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return base::fail(p2p_failed());
  auto from = incoming->remote_address();
  auto conn = co_await incoming->established();
  if (!conn) {
    base::log::warn("[quic] handshake from {} failed: {}", base::endpoint_text(from), conn.error());
    co_return base::fail(p2p_failed(conn.error()));
  }
  co_return std::move(*conn);
}

}  // namespace

base::Task<base::Result<quic::Connection>> host_accept(quic::Endpoint& endpoint, base::Clock& clock) {
  auto deadline = clock.now() + quic_limit;
  auto r = co_await (accept_one(endpoint) || clock.sleep_until(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  base::log::warn("[quic] no connection arrived after punching");
  co_return base::fail(p2p_failed());
}

base::Task<base::Result<quic::Connection>> viewer_connect(quic::Endpoint& endpoint, udp::endpoint host,
                                                          base::Clock& clock) {
  auto connecting = endpoint.connect(host, server_name);
  if (!connecting) co_return base::fail(std::move(connecting.error()));
  auto deadline = clock.now() + quic_limit;
  auto r = co_await (connecting->established() || clock.sleep_until(deadline));
  if (r.index() == 1) {
    base::log::warn("[quic] connect to {} timed out after punching", base::endpoint_text(host));
    co_return base::fail(p2p_failed());
  }
  auto& conn = std::get<0>(r);
  if (!conn) {
    base::log::warn("[quic] connect to {} failed: {}", base::endpoint_text(host), conn.error());
    co_return base::fail(p2p_failed(conn.error()));
  }
  co_return std::move(*conn);
}

base::Task<udp::endpoint> host_answer(udp::socket& socket, std::span<const std::uint8_t> datagram,
                                      udp::endpoint target, base::Clock& clock) {
  for (int i = 0; i < 3; ++i) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), target, 0, ec);
    co_await clock.sleep(std::chrono::milliseconds(30));
  }
  co_return target;
}

}  // namespace core::transport
