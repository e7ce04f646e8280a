// The UDP socket of a route, the peer's candidate addresses, and the QUIC endpoints of the host
// (server, fresh self-signed certificate) and the viewer (client, accepts any certificate),
// with the time-limited steps that turn a punched path into a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/net/quic.hpp"

namespace core::transport {

// No path came about on a route. Displays as "p2p_failed"; callers test a chain for it.
enum class TransportErrc { p2p_failed = 1 };
const std::error_category& transport_category();
std::error_code make_error_code(TransportErrc e);
// A P2pFailed error; with a reason, the reason's text follows it.
base::Error p2p_failed();
base::Error p2p_failed(const base::Error& reason);
bool is_p2p_failed(const base::Error& e);

inline constexpr std::size_t max_candidates = 6;
inline constexpr char alpn[] = "tessaline/1";
inline constexpr char server_name[] = "tessaline";

struct Bound {
  udp::socket socket;
  std::vector<std::string> candidates;
};

// Binds a UDP socket to 0.0.0.0:0 with roomy buffers and lists the candidates.
base::Task<base::Result<Bound>> bind();
// Asks for 8/6/4/2 MiB of receive buffer and 4/2/1 MiB of send buffer, keeping the first size
// the system accepts; refusals are ignored.
void roomy_buffers(udp::socket& socket);

// The machine's interface addresses in the system's order.
base::Result<std::vector<asio::ip::address>> interface_addresses();
// "a.b.c.d:port" for each usable IPv4 address (not loopback, not link-local), at most six.
std::vector<std::string> candidates_from(const std::vector<asio::ip::address>& addrs, std::uint16_t port);

// A new shared settings object for both endpoint roles.
std::shared_ptr<const quic::TransportConfig> transport_config();

// Endpoints driven on the given executor (host_endpoint and viewer_endpoint: the socket's own,
// which is the shared runtime's for sockets made there).
base::Result<quic::Endpoint> host_endpoint(udp::socket socket);
base::Result<quic::Endpoint> host_endpoint_on(std::shared_ptr<DatagramSocket> socket, asio::any_io_executor ex,
                                              std::string alpn_override = alpn);
base::Result<quic::Endpoint> viewer_endpoint(udp::socket socket);
base::Result<quic::Endpoint> viewer_endpoint_on(std::shared_ptr<DatagramSocket> socket, asio::any_io_executor ex,
                                                std::string alpn_override = alpn);

inline constexpr std::chrono::seconds quic_limit{8};

// Waits up to 8 s for the first incoming attempt and its handshake.
base::Task<base::Result<quic::Connection>> host_accept(quic::Endpoint& endpoint, base::Clock& clock = base::Clock::real());
// Connects to the host with the TLS server name "tessaline", waiting up to 8 s.
base::Task<base::Result<quic::Connection>> viewer_connect(quic::Endpoint& endpoint, udp::endpoint host,
                                                          base::Clock& clock = base::Clock::real());
// Sends the datagram three times, 30 ms apart; gives back the target. Never fails. The
// datagram's bytes must outlive the call.
base::Task<udp::endpoint> host_answer(udp::socket& socket, std::span<const std::uint8_t> datagram,
                                      udp::endpoint target, base::Clock& clock = base::Clock::real());

}  // namespace core::transport

template <>
struct std::is_error_code_enum<core::transport::TransportErrc> : std::true_type {};
