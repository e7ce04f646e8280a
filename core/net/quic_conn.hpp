// Inside of the QUIC layer: one ConnCore per connection owns the ngtcp2_conn and the GnuTLS
// session; one EndpointCore per endpoint owns the socket, the receive loop and the map from
// connection IDs to connections. Everything that touches ngtcp2 holds the connection's mutex;
// the driver (receive batches, the expiry timer, flushes) runs on the endpoint's strand.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/channel.hpp"
#include "core/net/quic.hpp"
#include "core/net/quic_tls.hpp"

namespace core::quic {

struct StreamState {
  // Receiving side: data not yet read, in arrival order.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_head = 0;  // bytes of rx.front() already read
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<base::Error> rx_error;

  // Sending side: chunks kept until the peer acknowledges them (ngtcp2 retransmits from them).
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;   // stream offset of tx.front()[0]
  std::uint64_t tx_acked = 0;  // everything below is acknowledged
  std::uint64_t tx_sent = 0;   // everything below was handed to ngtcp2
  std::uint64_t tx_end = 0;    // offset after the last queued byte
  std::size_t cursor = 0;      // index in tx of the chunk holding tx_sent
  std::uint64_t cursor_start = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  std::optional<base::Error> tx_error;

  bool scheduled = false;
  bool closed = false;
  bool handle_dropped = false;

  [[nodiscard]] bool has_pending() const { return !tx_error && (tx_sent < tx_end || (fin_queued && !fin_sent)); }
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const TransportConfig> cfg, std::string alpn,
           udp::endpoint remote);
  ~ConnCore();

  // Set-up (on the endpoint's strand, before the connection is shared).
  base::Status init_client(const AnyCert& cred, const std::string& server_name);
  base::Status init_server(const TlsIdentity& id, const ngtcp2_pkt_hd& hd);

  // Driver entry points (strand).
  void read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt);
  void after_reads();
  void post_flush();

  // User side.
  void close_app(std::uint64_t code, std::string_view reason, Errc why = Errc::locally_closed);
  void close_endpoint_gone();
  std::optional<base::Error> close_reason();
  std::optional<std::size_t> max_datagram_size();
  void release_stream(std::int64_t id);

  std::mutex m;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<EndpointCore> ep;
  bool server;
  std::shared_ptr<const TransportConfig> cfg;
  std::string alpn;
  udp::endpoint remote;
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;

  bool handshake_done = false;
  std::optional<base::Error> reason;  // first close reason, recorded once
  std::vector<std::string> cids;      // connection IDs registered with the endpoint

  std::map<std::int64_t, StreamState> streams;
  std::deque<std::int64_t> incoming;
  std::deque<std::int64_t> send_queue;
  std::uint64_t buffered = 0;

  std::deque<std::vector<std::uint8_t>> dgram_tx;
  std::size_t dgram_tx_bytes = 0;
  std::deque<std::vector<std::uint8_t>> dgram_rx;
  std::size_t dgram_rx_bytes = 0;
  std::uint64_t dgram_id = 0;
  bool prefer_dgram = true;

  // Wakes every waiting user operation; bumped after state changes (outside the lock).
  base::Watch<char> changed;
  bool dirty = false;
  std::atomic<bool> flush_posted{false};

  std::deque<std::vector<std::uint8_t>> pending;  // packets the socket refused for now
  bool tx_blocked = false;
  std::vector<std::uint8_t> txbuf;
  std::vector<std::uint8_t> peer_cert;

  // Locked helpers.
  void flush_locked();
  void arm_timer_locked();
  void close_locked(base::Error why, const ngtcp2_connection_close_error* ccerr);
  void fail_liberr_locked(int rv, const char* where);
  void schedule_locked(std::int64_t id, StreamState& st);
  void bump();  // outside the lock
  // Sends the packets in order; keeps what the socket refused and waits for it to take more.
  bool send_packets_locked(std::span<const transport::Transmit> pkts);
  void wait_writable_locked();
  void on_timer();
  void on_writable();
  void on_flush();
};

struct ConnOwner {
  explicit ConnOwner(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnOwner() { core->close_app(0, {}); }
  std::shared_ptr<ConnCore> core;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
  EndpointCore(std::shared_ptr<transport::DatagramSocket> s, asio::any_io_executor ex);

  void start();
  void close();

  void register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c);
  void unregister_cid(const std::string& cid);

  std::shared_ptr<transport::DatagramSocket> socket;
  asio::strand<asio::any_io_executor> strand;
  udp::endpoint local;

  bool is_server = false;
  std::optional<ServerConfig> server_cfg;
  std::optional<ClientConfig> client_cfg;
  std::shared_ptr<AnyCert> any_cert;

  std::mutex m;
  bool closed = false;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::deque<std::shared_ptr<ConnOwner>> accept_queue;
  base::Watch<char> changed;
  std::shared_ptr<asio::cancellation_signal> cancel;

private:
  base::Task<void> recv_loop();
  void dispatch(const udp::endpoint& from, std::span<const std::uint8_t> pkt,
                std::vector<std::shared_ptr<ConnCore>>& touched);
};

inline constexpr std::size_t cid_len = 18;

}  // namespace core::quic
