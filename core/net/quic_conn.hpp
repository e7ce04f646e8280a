// Inside of the QUIC layer: one ConnCore per connection owns the ngtcp2_conn and the GnuTLS
// session; one EndpointCore per endpoint owns the socket, the receive loop and the map from
// connection IDs to connections. The driver (receive batches, the expiry timer, flushes) runs on
// the endpoint's strand; user operations run on any thread.
//
// The lock rule: everything a connection keeps about its state (ngtcp2, TLS, streams, datagram
// queues, the expiry timer) lives in a ConnState, which is reachable only through a
// ConnCore::Locked guard that holds the connection's mutex. What must not happen under that lock
// (waking the waiting tasks, posting a flush, starting the wait for a writable socket) the state
// asks of the guard, which does it after it has released the lock.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/net/quic.hpp"
#include "core/net/quic_tls.hpp"

namespace core::quic {

// Wakes the tasks that wait for a connection or an endpoint to change. Each wait is a timer
// wait of the waiting task's io_context, so stopping or destroying that io_context ends the wait
// and frees the task. Waiters read the version under the owner's lock, look at the state, then
// wait for another version: a change in between is not missed.
class ChangeSignal {
public:
  ChangeSignal();
  [[nodiscard]] std::uint64_t version() const;
  // Waits for a version other than `seen`. A wait cancelled, even while it was being woken,
  // throws operation_aborted, so the caller takes nothing after a cancellation.
  base::Task<void> changed(std::uint64_t seen) const;
  void notify();

private:
  // A waiter's timer never expires by itself: a notification makes it expire, which ends the
  // wait or, when the wait has not started yet, lets it end at once. The timer is touched only
  // under the state's mutex.
  struct State {
    std::mutex m;
    std::uint64_t version = 0;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<asio::steady_timer>> waiting;
  };
  std::shared_ptr<State> s_;
};

// The bytes of a QUIC variable-length integer (up to 2^62 - 1).
constexpr std::size_t quic_varint_len(std::uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
}

// The largest offset a stream can reach.
inline constexpr std::uint64_t max_stream_offset = (std::uint64_t{1} << 62) - 1;

// The empty STREAM frame that starts a datagram packet (ConnState::write_probe_frame), as ngtcp2
// writes it: type, stream ID, the offset (none at 0) and a zero length.
constexpr std::size_t probe_frame_size(std::int64_t sid, std::uint64_t offset) {
  return 1 + quic_varint_len(static_cast<std::uint64_t>(sid)) + (offset ? quic_varint_len(offset) : 0) + 1;
}

// The frame's room in every datagram packet (ConnState::max_datagram_size): enough on any stream
// whose ID takes 2 bytes (the session stream is among the first), at any offset it can reach, so
// that a datagram that fills its packet never goes out without the frame.
inline constexpr std::int64_t probe_stream_ids = std::int64_t{1} << 14;
inline constexpr std::size_t probe_frame_room = probe_frame_size(probe_stream_ids - 1, max_stream_offset);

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

  bool scheduled = false;  // in the stream cursor's queue
  bool closed = false;
  bool handle_dropped = false;

  [[nodiscard]] bool has_pending() const { return !tx_error && (tx_sent < tx_end || (fin_queued && !fin_sent)); }
  // Points `vec` at up to `max` chunks of the unsent data; gives their count and sets `end` to
  // the stream offset after them.
  std::size_t gather(ngtcp2_vec* vec, std::size_t max, std::uint64_t& end) const;
  // Records that ngtcp2 took `n` more bytes (and the FIN with them when `fin`).
  void advance(std::uint64_t n, bool fin);
};

// The write path's stream side: round robin over the streams with something to send. A stream
// gets one packet per turn and then goes to the back of the queue.
class StreamCursor {
public:
  // Queues the stream unless it is queued already or has nothing to send.
  void schedule(std::int64_t id, StreamState& st);
  // The stream whose turn it is, after dropping the streams that have nothing left or are gone;
  // null when there is none.
  std::pair<std::int64_t, StreamState*> current(std::map<std::int64_t, StreamState>& streams);
  // Ends the current stream's turn. A stream blocked by flow control waits until ngtcp2 extends
  // its credit; any other with data left queues again at the back.
  void end_turn(std::int64_t id, StreamState& st, bool blocked);
  [[nodiscard]] bool empty() const { return queue_.empty(); }

private:
  std::deque<std::int64_t> queue_;
};

// The write path's datagram side: the datagrams waiting to be written, oldest first, at most
// `capacity` bytes of them (an empty queue takes one datagram of any size).
class DatagramQueue {
public:
  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] bool empty() const { return queue_.empty(); }
  [[nodiscard]] bool fits(std::size_t n) const { return queue_.empty() || bytes_ + n <= capacity_; }
  [[nodiscard]] std::size_t space() const { return capacity_ > bytes_ ? capacity_ - bytes_ : 0; }
  void push(std::vector<std::uint8_t> d);
  [[nodiscard]] const std::vector<std::uint8_t>& front() const { return queue_.front(); }
  void pop();
  void clear();
  std::uint64_t next_id() { return next_id_++; }

private:
  std::size_t capacity_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 0;
};

// What a ConnState asks its guard to do once the lock is released.
struct AfterUnlock {
  bool wake = false;           // the state changed: wake the waiting tasks
  bool flush = false;          // post a flush to the endpoint's strand
  bool wait_writable = false;  // the socket refused packets: wait until it takes more
};

// The state of one connection, touched only under its lock (see the top of this file). Every
// ngtcp2 call goes through it, so ngtcp2's callbacks, which get it as their user data, run
// under the lock too.
class ConnState {
public:
  ConnState(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const TransportConfig> cfg,
            std::string alpn, udp::endpoint remote);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  // Set-up (on the endpoint's strand, before the connection is shared). `self` is the
  // connection, handed to the endpoint's CID map and the timer's callback.
  base::Status init_client(std::weak_ptr<ConnCore> self, const AnyCert& cred, const std::string& server_name);
  base::Status init_server(std::weak_ptr<ConnCore> self, const TlsIdentity& id, const ngtcp2_pkt_hd& hd);

  // Driver.
  void read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt);
  // Writes what ngtcp2 and the queues have into packets and sends them, then re-arms the timer.
  void drive();
  void on_expiry();
  // The socket takes packets again: sends the refused ones, then goes on.
  void on_writable();
  // Records the first reason and tells the peer (when `ccerr` is given).
  void close(base::Error why, const ngtcp2_connection_close_error* ccerr);
  void close_app(std::uint64_t code, std::string_view why, Errc kind);
  AfterUnlock take_after_unlock();

  // User side.
  [[nodiscard]] const std::optional<base::Error>& reason() const { return reason_; }
  [[nodiscard]] bool handshake_done() const { return handshake_done_; }
  std::optional<base::Result<std::size_t>> try_read(std::int64_t id, std::span<std::uint8_t> out);
  // True when try_read() has something to give, or the stream or connection is gone.
  [[nodiscard]] bool readable(std::int64_t id) const;
  // Queues as much of `data` as the send window takes: the number of bytes queued (0 when the
  // window is full), or why the stream takes no more.
  base::Result<std::size_t> queue_write(std::int64_t id, std::span<const std::uint8_t> data);
  base::Status finish(std::int64_t id);
  void reset(std::int64_t id, std::uint64_t code);
  void release_stream(std::int64_t id);
  // A new stream, none while the peer allows no more, or why none can be opened.
  base::Result<std::optional<std::int64_t>> open_bi();
  std::optional<std::int64_t> take_incoming();
  // Queues the datagram or tells why not; none while the queue or the handshake keeps it waiting.
  std::optional<DatagramOutcome> queue_datagram(std::vector<std::uint8_t>& data);
  std::optional<std::vector<std::uint8_t>> take_datagram();
  [[nodiscard]] std::size_t datagram_send_space() const { return dgram_tx_.space(); }
  [[nodiscard]] std::size_t datagram_send_buffer_size() const { return cfg_->datagram_send_buffer; }
  [[nodiscard]] std::optional<std::size_t> max_datagram_size() const;
  [[nodiscard]] Stats stats() const;
  [[nodiscard]] std::vector<std::uint8_t> peer_certificate() const { return peer_cert_; }
  [[nodiscard]] std::string selected_alpn() const;

  // ngtcp2's callbacks; false fails the call into ngtcp2 that made them.
  ngtcp2_conn* conn() const { return conn_; }
  bool on_recv_stream_data(std::uint32_t flags, std::int64_t sid, std::span<const std::uint8_t> data);
  bool on_stream_open(std::int64_t sid);
  bool on_acked_stream_data_offset(std::int64_t sid, std::uint64_t offset, std::uint64_t len);
  bool on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code);
  bool on_stream_reset(std::int64_t sid, std::uint64_t code);
  bool on_extend_max_streams();
  bool on_extend_max_stream_data(std::int64_t sid);
  bool on_recv_datagram(std::span<const std::uint8_t> data);
  bool on_handshake_completed();
  bool on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  bool on_remove_connection_id(const ngtcp2_cid* cid);

private:
  void flush();
  void arm_timer();
  void fail_liberr(int rv, const char* where);
  void drop_tx(StreamState& st);
  // Sends the packets in order; keeps what the socket refused and asks to wait for it.
  bool send_packets(std::span<const transport::Transmit> pkts);
  ngtcp2_ssize write_datagram(ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* dest, std::size_t max,
                              ngtcp2_tstamp ts);
  ngtcp2_ssize write_stream(std::int64_t sid, StreamState& st, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                            std::uint8_t* dest, std::size_t max, ngtcp2_tstamp ts);
  // Starts the packet of `datagram` with an empty STREAM frame, so that the packet arms the probe
  // time-out, or (null) writes a packet of that frame alone, as a probe. NGTCP2_ERR_WRITE_MORE
  // when it started a packet; a packet's size when one came out whole; anything else leaves the
  // packet to the next write.
  ngtcp2_ssize write_probe_frame(const std::vector<std::uint8_t>* datagram, std::size_t max_udp, ngtcp2_path* path,
                                 ngtcp2_pkt_info* pi, std::uint8_t* dest, ngtcp2_tstamp ts);

  const std::shared_ptr<EndpointCore> ep_;
  const bool server_;
  const std::shared_ptr<const TransportConfig> cfg_;
  const std::string alpn_;
  const udp::endpoint remote_;
  std::weak_ptr<ConnCore> self_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;

  bool handshake_done_ = false;
  std::optional<base::Error> reason_;  // first close reason, recorded once
  std::vector<std::string> cids_;      // connection IDs registered with the endpoint
  std::vector<std::uint8_t> peer_cert_;

  std::map<std::int64_t, StreamState> streams_;
  std::deque<std::int64_t> incoming_;
  std::uint64_t buffered_ = 0;  // stream bytes kept until acknowledged

  StreamCursor cursor_;
  DatagramQueue dgram_tx_;
  bool prefer_dgram_ = true;  // datagrams and streams take turns
  int probes_due_ = 0;        // packets the last probe time-out asks for (see write_probe_frame)
  std::deque<std::vector<std::uint8_t>> dgram_rx_;
  std::size_t dgram_rx_bytes_ = 0;

  std::deque<std::vector<std::uint8_t>> pending_;  // packets the socket refused for now
  bool tx_blocked_ = false;
  std::uint64_t udp_in_ = 0, udp_out_ = 0;  // cumulative UDP payload bytes (Stats)
  std::vector<std::uint8_t> txbuf_;

  AfterUnlock after_;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
  // Holds the connection's lock; the only way to its ConnState. On release it does, without the
  // lock, what the state asked for.
  class Locked {
  public:
    explicit Locked(ConnCore& c) : c_(c), l_(c.m_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();
    ConnState* operator->() const { return &c_.state_; }
    ConnState& operator*() const { return c_.state_; }
    // The version of the change signal, to wait for the next change with ConnCore::changed().
    [[nodiscard]] std::uint64_t version() const { return c_.changed_.version(); }

  private:
    ConnCore& c_;
    std::unique_lock<std::mutex> l_;
  };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const TransportConfig> cfg, std::string alpn,
           udp::endpoint remote);
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  [[nodiscard]] Locked lock() { return Locked(*this); }
  // Waits for a change after version `seen` (read with Locked::version()).
  base::Task<void> changed(std::uint64_t seen) const { return changed_.changed(seen); }
  // Waits until the connection has closed.
  base::Task<void> until_closed();

  base::Status init_client(const AnyCert& cred, const std::string& server_name);
  base::Status init_server(const TlsIdentity& id, const ngtcp2_pkt_hd& hd);

  // Sends the first packets of a client connection.
  void start() { post_flush(); }

  // Driver entry points (strand).
  void read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt);
  void after_reads();
  void on_timer();

  void close_app(std::uint64_t code, std::string_view reason, Errc why = Errc::locally_closed);
  void close_endpoint_gone();
  [[nodiscard]] const udp::endpoint& remote() const { return remote_; }

private:
  void after_unlock(AfterUnlock todo);
  void post_flush();
  void on_flush();
  static base::Task<void> wait_writable(std::shared_ptr<ConnCore> self);

  const std::shared_ptr<EndpointCore> ep_;
  const udp::endpoint remote_;
  std::mutex m_;
  ConnState state_;  // guarded by m_, reached through Locked
  ChangeSignal changed_;
  std::atomic<bool> flush_posted_{false};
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
  ChangeSignal changed;

private:
  // Ends when the endpoint closes its socket.
  static base::Task<void> recv_loop(std::shared_ptr<EndpointCore> self);
  void dispatch(const udp::endpoint& from, std::span<const std::uint8_t> pkt,
                std::vector<std::shared_ptr<ConnCore>>& touched);
};

inline constexpr std::size_t cid_len = 18;

}  // namespace core::quic
