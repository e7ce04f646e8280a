// Our QUIC layer on ngtcp2 + GnuTLS. ngtcp2 does no I/O: an endpoint owns a datagram socket
// and drives every connection on it (receive batches, one expiry timer per connection, a write
// loop that sends until nothing is left). Connections, streams and datagram sends may be used
// from any task; an operation resumes its caller on the caller's own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/net/datagram_socket.hpp"

namespace core::quic {

using udp = asio::ip::udp;

// Why a connection or stream ended; carried as the typed cause of an error.
enum class Errc {
  locally_closed = 1,
  application_closed,  // the peer closed the connection with an application code
  transport_closed,    // the peer closed it with a transport error
  timed_out,           // no packet from the peer within the idle time-out
  handshake_failed,
  endpoint_closed,
  stream_reset,    // the peer reset the stream
  stream_stopped,  // the peer no longer reads the stream
  internal,
};
const std::error_category& quic_category();
std::error_code make_error_code(Errc e);

// Connection settings shared by both endpoint roles. Congestion control is BBR. ngtcp2 0.12
// cannot set BBR's initial window (it starts from its own ~10 packets) nor the details of
// path-MTU probing (interval, step, black-hole pause), and its loss detection uses the standard
// packet threshold 3, time threshold 9/8 and persistent-congestion threshold 3.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{20'000};
  std::chrono::milliseconds keep_alive{5'000};
  std::uint64_t stream_receive_window = 16u << 20;
  std::uint64_t receive_window = 32u << 20;
  std::uint64_t send_window = 32u << 20;  // the most stream bytes buffered until acknowledged (send_limit)
  std::size_t datagram_receive_buffer = 8u << 20;
  std::size_t datagram_send_buffer = 4u << 20;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::chrono::milliseconds initial_rtt{333};
  // Packets start at 1200 bytes (ngtcp2's own starting size) and path-MTU discovery probes up
  // to this.
  std::size_t max_mtu = 1452;
};

struct TlsIdentity;  // a certificate and its key (quic_tls.hpp)

struct ServerConfig {
  std::shared_ptr<const TransportConfig> transport;
  std::shared_ptr<const TlsIdentity> identity;
  std::string alpn = "tessaline/1";
};

struct ClientConfig {
  std::shared_ptr<const TransportConfig> transport;
  std::string alpn = "tessaline/1";
};

enum class DatagramOutcome { sent, too_large, connection_lost, unsupported_by_peer, disabled };

struct Stats {
  std::chrono::nanoseconds rtt{0};  // smoothed round-trip estimate
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;  // congestion window, bytes
  std::uint64_t bytes_in_flight = 0;
  std::size_t max_udp_payload = 0;
  std::uint64_t udp_bytes_in = 0;   // UDP payload bytes received on the connection, cumulative
  std::uint64_t udp_bytes_out = 0;  // UDP payload bytes handed to the socket, cumulative
  // Datagrams the transport dropped, cumulative: received ones (already acknowledged to the peer)
  // that found the receive buffer full because the reader fell behind, and queued ones that never
  // left (grown too large for the path, or the connection closed first).
  std::uint64_t datagrams_dropped_in = 0;
  std::uint64_t datagrams_dropped_out = 0;
};

class ConnCore;
class EndpointCore;
struct ConnOwner;

// One bidirectional stream. Reads and writes may run at the same time from different tasks;
// a read cancelled while it waits loses no data. To race reading against other events (`||`),
// wait with readable() and then take the bytes with try_read(): a read_some that completes at
// the same moment as the other branch is discarded by the operator, bytes and all.
class Stream {
public:
  Stream() = default;
  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Dropping a stream finishes its sending side and stops reading it.
  ~Stream();

  [[nodiscard]] std::int64_t id() const { return id_; }
  [[nodiscard]] bool valid() const { return core_ != nullptr; }

  // Waits for data; gives the number of bytes copied, 0 at the end of the stream.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Waits until try_read() has something to give (data, the end, or an error). Takes nothing.
  base::Task<void> readable();
  // Takes what is buffered without waiting: the number of bytes copied (0 at the end of the
  // stream), none when nothing has arrived yet, or the error that ended the stream.
  std::optional<base::Result<std::size_t>> try_read(std::span<std::uint8_t> out);
  // Fills `out` completely; fails with "unexpected end of stream" when the stream ends first.
  base::Task<base::Status> read_exact(std::span<std::uint8_t> out);
  // Queues all of `data`, waiting while the connection's send window is full.
  base::Task<base::Status> write_all(std::span<const std::uint8_t> data);
  // Ends the sending side (the peer reads the end of the stream after the data).
  base::Status finish();
  // Abandons both directions with an application error code.
  void reset(std::uint64_t code = 0);

private:
  friend class Connection;
  friend class ConnCore;
  Stream(std::shared_ptr<ConnOwner> owner, std::int64_t id);
  std::shared_ptr<ConnOwner> owner_;
  ConnCore* core_ = nullptr;
  std::int64_t id_ = -1;
};

// A QUIC connection. Copies share it; when the last copy (and every stream) is gone the
// connection is closed. accept_bi() and read_datagram() hand over what they take: when an `||`
// discards their result because the other branch finished at the same moment, that is lost.
class Connection {
public:
  Connection() = default;
  [[nodiscard]] bool valid() const { return owner_ != nullptr; }

  base::Task<base::Result<Stream>> open_bi();
  base::Task<base::Result<Stream>> accept_bi();

  // The largest datagram that can be sent now; none when the peer takes no datagrams or the
  // connection is closed.
  [[nodiscard]] std::optional<std::size_t> max_datagram_size() const;
  // Free space of the datagram send buffer, in bytes.
  [[nodiscard]] std::size_t datagram_send_buffer_space() const;
  // Size of the datagram send buffer (TransportConfig::datagram_send_buffer), in bytes: what is
  // not free in it is queued.
  [[nodiscard]] std::size_t datagram_send_buffer_size() const;
  // Queues one datagram, waiting while the send buffer is full.
  base::Task<DatagramOutcome> send_datagram(std::vector<std::uint8_t> data);
  // The next received datagram; fails once the connection is closed.
  base::Task<base::Result<std::vector<std::uint8_t>>> read_datagram();

  [[nodiscard]] Stats stats() const;
  // The reason the connection closed, none while it is open.
  [[nodiscard]] std::optional<base::Error> close_reason() const;
  // Waits until the connection has closed and gives the reason.
  base::Task<base::Error> closed() const;
  void close(std::uint64_t code = 0, std::string_view reason = {});

  [[nodiscard]] udp::endpoint remote_address() const;
  // The DER certificate the peer presented (a client sees the server's), empty if none.
  [[nodiscard]] std::vector<std::uint8_t> peer_certificate() const;
  [[nodiscard]] std::string alpn() const;

private:
  friend class Connecting;
  friend class Endpoint;
  explicit Connection(std::shared_ptr<ConnOwner> owner);
  std::shared_ptr<ConnOwner> owner_;
  ConnCore* core_ = nullptr;
};

// A connection whose handshake is under way.
class Connecting {
public:
  Connecting() = default;
  // Waits for the handshake; gives the connection, or why the handshake failed.
  base::Task<base::Result<Connection>> established();
  [[nodiscard]] udp::endpoint remote_address() const;

private:
  friend class Endpoint;
  explicit Connecting(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<ConnOwner> owner_;
};

// A QUIC endpoint over one datagram socket, as a server (accepting) or a client (connecting).
// Dropping or closing it closes its connections and the socket.
class Endpoint {
public:
  static base::Result<Endpoint> server(std::shared_ptr<transport::DatagramSocket> socket, ServerConfig config,
                                       asio::any_io_executor ex);
  static base::Result<Endpoint> client(std::shared_ptr<transport::DatagramSocket> socket, ClientConfig config,
                                       asio::any_io_executor ex);

  Endpoint() = default;
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  // The next incoming connection attempt; none once the endpoint is closed.
  base::Task<std::optional<Connecting>> accept();
  // Starts a connection; fails at once when it cannot be started.
  base::Result<Connecting> connect(const udp::endpoint& to, const std::string& server_name);
  void close();

  [[nodiscard]] udp::endpoint local_address() const;
  // The server's DER certificate, empty for a client endpoint.
  [[nodiscard]] std::vector<std::uint8_t> certificate() const;

private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace core::quic

template <>
struct std::is_error_code_enum<core::quic::Errc> : std::true_type {};
