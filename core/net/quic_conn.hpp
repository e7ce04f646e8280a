// Inside of the QUIC layer: one ConnCore per connection owns the ngtcp2_conn and the GnuTLS
// session; one EndpointCore per endpoint owns the socket, the receive loop and the map from
// connection IDs to connections. The driver (receive batches, the expiry timer, flushes) runs on
// the endpoint's strand: a strand of the endpoint's own thread (DriverLoop) where its socket can
// move there, as a UDP socket can, else of the runtime. User operations run on any thread.
//
// The owner rule: everything a connection keeps about its protocol state (ngtcp2, TLS, the
// streams' send bookkeeping, the expiry timer) lives in a ConnState, which only the endpoint's
// strand touches: packets, timers and flushes run there one after another, with no lock. User
// operations never touch the ConnState (opening a stream, the one exception, runs as a short job
// on the strand and resumes its caller on the caller's executor). They meet the driver in the
// connection's Exchange: received stream bytes and datagrams, queued writes and datagrams, the
// users' requests (finish, reset, close, read window given back) and a view of the state (close
// reason, handshake, statistics). The Exchange is reachable only through a ConnCore::Locked
// guard that holds the connection's mutex; the driver takes it twice per round (a batch of
// packets, a timer, a flush): once to take the requests, once to hand over what the round
// produced. Waking the waiting tasks and starting a round for the users' requests happen after
// the lock is released, once per round or operation, never per packet.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/task_group.hpp"
#include "base/thread.hpp"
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

// How many stream bytes a connection keeps written and not yet acknowledged: four congestion
// windows, at least 4 MiB, at most the configured send window. Writing further ahead than that
// only holds memory, and the bytes have left the cache by the time they are sent.
constexpr std::uint64_t send_limit(const TransportConfig& cfg, std::uint64_t cwnd) {
  constexpr std::uint64_t floor = 4u << 20;
  return std::clamp(cwnd * 4, std::min(floor, cfg.send_window), cfg.send_window);
}

// The driver's view of one stream.
struct StreamState {
  // Receiving side: bytes that arrived in this round, handed to the Exchange at its end. The
  // buffer is reused from round to round (no allocation per STREAM frame).
  std::vector<std::uint8_t> rx_stage;
  bool rx_fin = false;
  std::optional<base::Error> rx_error;
  std::uint64_t rx_credited = 0;  // read bytes given back to the peer as window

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
  bool awaits_connection_credit = false;  // in ConnState's list of streams waiting for MAX_DATA
  bool closed = false;
  bool handle_dropped = false;
  bool changed = false;  // in the list of streams to hand over at the end of the round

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
  // Ends the current stream's turn. A stream blocked by flow control waits until its credit
  // grows (its own or the connection's); any other with data left queues again at the back.
  void end_turn(std::int64_t id, StreamState& st, bool blocked);
  [[nodiscard]] bool empty() const { return queue_.empty(); }

private:
  std::deque<std::int64_t> queue_;
};

// The user side of a datagram queue: at most `capacity` bytes waiting, here and in the driver's
// queue (an empty queue takes one datagram of any size).
class DatagramQueue {
public:
  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] bool fits(std::size_t n) const { return bytes_ == 0 || bytes_ + n <= capacity_; }
  [[nodiscard]] std::size_t space() const { return capacity_ > bytes_ ? capacity_ - bytes_ : 0; }
  void push(std::vector<std::uint8_t> d);
  // Hands the new datagrams to the driver; their bytes count until left() says they are gone.
  void take_into(std::deque<std::vector<std::uint8_t>>& out);
  void left(std::size_t n) { bytes_ -= std::min(n, bytes_); }
  void clear();

private:
  std::size_t capacity_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t bytes_ = 0;
};

// What the user side asks for once the lock is released.
struct AfterUnlock {
  bool wake = false;   // the state changed: wake the waiting tasks
  bool drive = false;  // the driver has requests to take: post a round to the endpoint's strand
};

// What a round of the driver leaves to do once it has handed over its results.
struct RoundEnd {
  bool wake = false;           // the state changed: wake the waiting tasks
  bool flush = false;          // more to send: post a flush to the endpoint's strand
  bool wait_writable = false;  // the socket refused packets: wait until it takes more
};

// Chunk buffers kept for reuse, on each side of the Exchange.
inline constexpr std::size_t max_spare_chunks = 256;

// The user side of one stream, in the Exchange.
struct StreamExchange {
  // Received, not yet read, in arrival order.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_head = 0;  // bytes of rx.front() already read
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<base::Error> rx_error;
  std::uint64_t rx_read = 0;         // bytes read, cumulative
  std::uint64_t rx_since_round = 0;  // bytes read since the driver last took the count

  // Written, not yet taken by the driver.
  std::deque<std::vector<std::uint8_t>> tx_in;
  bool fin_queued = false;  // finish() or reset() was called
  std::optional<std::uint64_t> reset_code;
  bool handle_dropped = false;
  std::optional<base::Error> tx_error;

  bool requested = false;  // in Exchange::requests_
};

// What crosses between the users of a connection and its driver (see the top of this file).
class Exchange {
public:
  explicit Exchange(std::shared_ptr<const TransportConfig> cfg);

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
  std::optional<std::int64_t> take_incoming();
  // Queues the datagram or tells why not; none while the queue or the handshake keeps it waiting.
  std::optional<DatagramOutcome> queue_datagram(std::vector<std::uint8_t>& data);
  std::optional<std::vector<std::uint8_t>> take_datagram();
  [[nodiscard]] std::size_t datagram_send_space() const { return dgram_tx_.space(); }
  [[nodiscard]] std::size_t datagram_send_buffer_size() const { return cfg_->datagram_send_buffer; }
  [[nodiscard]] std::optional<std::size_t> max_datagram_size() const;
  [[nodiscard]] Stats stats() const { return stats_; }
  [[nodiscard]] std::vector<std::uint8_t> peer_certificate() const { return peer_cert_; }
  [[nodiscard]] std::string selected_alpn() const { return alpn_; }
  // Records the reason at once and asks the driver to tell the peer.
  void request_close(std::uint64_t code, std::string_view why, Errc kind);
  AfterUnlock take_after_unlock() { return std::exchange(after_, AfterUnlock{}); }

private:
  friend class ConnState;
  StreamExchange* stream(std::int64_t id);
  void request(std::int64_t id, StreamExchange& sx);

  const std::shared_ptr<const TransportConfig> cfg_;
  std::map<std::int64_t, StreamExchange> streams_;
  std::vector<std::int64_t> requests_;  // streams with something for the driver
  std::deque<std::int64_t> incoming_;
  std::uint64_t buffered_ = 0;  // stream bytes written and not yet acknowledged (send window)
  std::uint64_t send_limit_;    // the most buffered_ may reach (send_limit())
  std::uint64_t unread_credit_ = 0;  // bytes read since the driver last gave window back

  DatagramQueue dgram_tx_;
  std::deque<std::vector<std::uint8_t>> dgram_rx_;
  std::size_t dgram_rx_bytes_ = 0;
  std::uint64_t dgram_rx_dropped_ = 0;

  struct CloseRequest {
    std::uint64_t code;
    std::string why;
    Errc kind;
  };
  std::optional<CloseRequest> close_request_;
  std::optional<base::Error> reason_;  // first close reason, recorded once
  bool handshake_done_ = false;
  bool peer_takes_datagrams_ = false;
  std::optional<std::size_t> max_datagram_;
  Stats stats_;
  std::vector<std::uint8_t> peer_cert_;
  std::string alpn_;
  std::vector<std::vector<std::uint8_t>> spare_;     // read-out receive chunks, for the driver to reuse
  std::vector<std::vector<std::uint8_t>> tx_spare_;  // acknowledged send chunks, for writes to reuse

  AfterUnlock after_;
};

// The protocol state of one connection, touched only on the endpoint's strand (see the top of
// this file). Every ngtcp2 call goes through it, so ngtcp2's callbacks, which get it as their
// user data, run on the strand too.
class ConnState {
public:
  ConnState(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const TransportConfig> cfg,
            std::string alpn, udp::endpoint remote);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  // Set-up, before the connection is shared. `self` is the connection, handed to the endpoint's
  // CID map and the timer's callback.
  base::Status init_client(std::weak_ptr<ConnCore> self, const AnyCert& cred, const std::string& server_name);
  base::Status init_server(std::weak_ptr<ConnCore> self, const TlsIdentity& id, const ngtcp2_pkt_hd& hd);

  // Driver. A round is: take_requests() under the Exchange's lock, then any of these, then
  // hand_over() under the lock again.
  void take_requests(Exchange& ex);
  void read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt);
  // Applies the requests taken, writes what ngtcp2 and the queues have into packets and sends
  // them, then re-arms the timer.
  void drive();
  void on_expiry();
  // The socket takes packets again: sends the refused ones, then goes on.
  void on_writable();
  void hand_over(Exchange& ex);
  RoundEnd take_round_end() { return std::exchange(round_, RoundEnd{}); }
  [[nodiscard]] bool closed() const { return reason_.has_value(); }

  // A new stream, none while the peer allows no more, or why none can be opened. Also opens
  // its side in the Exchange (taking its lock).
  base::Result<std::optional<std::int64_t>> open_bi(std::mutex& m, Exchange& ex);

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
  // What take_requests() brought from the users, applied by drive().
  struct Taken {
    struct Stream {
      std::int64_t id = -1;
      std::deque<std::vector<std::uint8_t>> writes;
      bool fin = false, dropped = false;
      std::optional<std::uint64_t> reset_code;
      std::uint64_t read = 0;  // cumulative bytes read
    };
    std::vector<Stream> streams;
    std::optional<Exchange::CloseRequest> close;
  };
  // A close the application asked for, held until the round has written what was queued before
  // it: a message written just before closing still leaves.
  std::optional<Exchange::CloseRequest> closing_;

  void apply_requests();
  void flush();
  void arm_timer();
  void fail_liberr(int rv, const char* where);
  void close(base::Error why, const ngtcp2_connection_close_error* ccerr);
  void close_app(std::uint64_t code, std::string_view why, Errc kind);
  void drop_tx(StreamState& st);
  // Queues again the streams that ran out of connection credit, once the peer has given more.
  void resume_credit_waiters();
  void mark(std::int64_t sid, StreamState& st);
  // Forgets a stream whose handle is gone and which needs no more work.
  void erase_stream(std::map<std::int64_t, StreamState>::iterator it);
  [[nodiscard]] std::optional<std::size_t> max_datagram_size() const;
  // Sends the transmissions in order; keeps what the socket refused and asks to wait for it.
  bool send_packets(std::span<const transport::Transmit> pkts);
  ngtcp2_ssize write_datagram(ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* dest, std::size_t max,
                              ngtcp2_tstamp ts);
  ngtcp2_ssize write_stream(std::int64_t sid, StreamState& st, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                            std::uint8_t* dest, std::size_t max, ngtcp2_tstamp ts);
  // Starts the packet of `datagram` with an empty STREAM frame, so that the packet arms the probe
  // time-out, or (null) writes a packet of that frame alone, as a probe. NGTCP2_ERR_WRITE_MORE
  // when it started a packet; a packet's size when one came out whole; anything else leaves the
  // packet to the next write.
  ngtcp2_ssize write_probe_frame(const std::vector<std::uint8_t>* datagram, std::size_t destlen, ngtcp2_path* path,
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
  bool handshake_published_ = false;
  std::optional<base::Error> reason_;  // first close reason, recorded once
  bool reason_published_ = false;
  std::vector<std::string> cids_;      // connection IDs registered with the endpoint
  std::vector<std::uint8_t> peer_cert_;

  std::map<std::int64_t, StreamState> streams_;
  std::vector<std::int64_t> changed_;   // streams to hand over at the end of the round
  std::vector<std::int64_t> erased_;    // streams to forget in the Exchange
  std::deque<std::int64_t> incoming_;
  std::uint64_t released_ = 0;  // stream bytes acknowledged or dropped in this round (send window)
  std::uint64_t rx_unread_credit_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;     // receive chunks to reuse
  std::vector<std::vector<std::uint8_t>> tx_spare_;  // send chunks acknowledged in this round
  Taken taken_;

  StreamCursor cursor_;
  std::vector<std::int64_t> credit_waiters_;  // streams out of the cursor until the connection has credit
  std::deque<std::vector<std::uint8_t>> dgram_tx_;
  std::size_t dgram_tx_left_ = 0;  // bytes of datagrams that left the queue in this round
  std::uint64_t dgram_tx_dropped_ = 0;
  std::uint64_t dgram_tx_next_id_ = 0;
  bool prefer_dgram_ = true;  // datagrams and streams take turns
  int probes_due_ = 0;        // packets the last probe time-out asks for (see write_probe_frame)
  std::deque<std::vector<std::uint8_t>> dgram_rx_;  // arrived in this round

  struct Refused {
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> segment_size;
  };
  std::deque<Refused> pending_;  // transmissions the socket refused for now
  bool tx_blocked_ = false;
  std::uint64_t udp_in_ = 0, udp_out_ = 0;  // cumulative UDP payload bytes (Stats)
  std::vector<std::uint8_t> txbuf_;

  RoundEnd round_;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
  // Holds the connection's lock; the only way to its Exchange. On release it does, without the
  // lock, what the user side asked for.
  class Locked {
  public:
    explicit Locked(ConnCore& c) : c_(c), l_(c.m_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();
    Exchange* operator->() const { return &c_.ex_; }
    Exchange& operator*() const { return c_.ex_; }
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
  // Opens a stream on the strand; the caller resumes on its own executor.
  base::Task<base::Result<std::optional<std::int64_t>>> open_bi();

  base::Status init_client(const AnyCert& cred, const std::string& server_name);
  base::Status init_server(const TlsIdentity& id, const ngtcp2_pkt_hd& hd);

  // Sends the first packets of a client connection.
  void start() { post_round(); }

  // Driver entry points (strand). A batch of packets: read_packet() for each, then
  // after_reads().
  void read_packet(const udp::endpoint& from, std::span<const std::uint8_t> pkt);
  void after_reads();
  void on_timer();

  void close_app(std::uint64_t code, std::string_view reason, Errc why = Errc::locally_closed);
  void close_endpoint_gone();
  [[nodiscard]] const udp::endpoint& remote() const { return remote_; }

private:
  friend class Locked;
  void after_unlock(AfterUnlock todo);
  // Takes the users' requests (under the lock).
  void take_requests();
  // Hands over what the round produced (under the lock), then does what it left to do.
  void end_round();
  // Posts a round to the strand (the driver's own continuation).
  void post_round();
  // A round for the users' requests, dispatched to the strand: it runs before the caller goes on
  // where the strand allows that (the caller on its thread, or the strand free on a thread of
  // its executor), else as post_round().
  void request_round();
  void on_round();
  static base::Task<void> wait_writable(std::shared_ptr<ConnCore> self);

  const std::shared_ptr<EndpointCore> ep_;
  const udp::endpoint remote_;
  std::mutex m_;
  Exchange ex_;      // guarded by m_, reached through Locked
  ConnState state_;  // the strand's alone
  ChangeSignal changed_;
  std::atomic<bool> round_posted_{false};
};

struct ConnOwner {
  explicit ConnOwner(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnOwner() { core->close_app(0, {}); }
  std::shared_ptr<ConnCore> core;
};

// The thread that drives one endpoint: an io_context of its own, which the endpoint's socket
// moves to, run by one named thread for the endpoint's life. Packets, timers and flushes then
// run next to the socket, and never wait behind other work of the runtime or hop between its
// threads. Once stopped, it runs what is already queued and ends: nothing of a live connection
// is among it, as every round holds the endpoint.
class DriverLoop {
public:
  // The loop for `socket`, or none when the socket cannot move (its waits stay on the runtime).
  static std::unique_ptr<DriverLoop> for_socket(transport::DatagramSocket& socket);
  explicit DriverLoop(std::shared_ptr<asio::io_context> ctx);
  DriverLoop(const DriverLoop&) = delete;
  DriverLoop& operator=(const DriverLoop&) = delete;
  ~DriverLoop();
  [[nodiscard]] asio::any_io_executor executor() const { return ctx_->get_executor(); }
  [[nodiscard]] bool on_this_thread() const { return ctx_->get_executor().running_in_this_thread(); }

private:
  std::shared_ptr<asio::io_context> ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  base::Thread thread_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
  EndpointCore(std::shared_ptr<transport::DatagramSocket> s, asio::any_io_executor ex);

  void start();
  void close();
  // Closes, and where the endpoint has a thread of its own, waits (off that thread) until its
  // receive loop has ended: the rounds that tell the peers have run, and nothing of the endpoint
  // runs on any longer for the caller's sake.
  void close_and_wait();

  void register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c);
  void unregister_cid(const std::string& cid);

  std::shared_ptr<transport::DatagramSocket> socket;
  std::unique_ptr<DriverLoop> loop;  // none when the socket stays on the runtime
  asio::strand<asio::any_io_executor> strand;
  // The receive loop and the connections' writable waits, on `strand`. Each holds the endpoint
  // (or a connection holding it), so the group outlives them; closing the socket ends them.
  base::TaskGroup tasks{strand};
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

  // Changes whenever by_cid does (under m), so that the receive loop can keep the last lookup
  // without taking the lock for every packet.
  std::atomic<std::uint64_t> cid_epoch{0};

private:
  std::mutex done_m_;
  std::condition_variable done_cv_;
  bool receiving_ended_ = false;

  // The receive loop's last lookup in by_cid.
  struct CidCache {
    std::uint64_t epoch = 0;
    std::string cid;
    std::shared_ptr<ConnCore> conn;
  };
  // Ends when the endpoint closes its socket.
  static base::Task<void> recv_loop(std::shared_ptr<EndpointCore> self);
  void dispatch(const udp::endpoint& from, std::span<const std::uint8_t> pkt, CidCache& cache,
                std::vector<std::shared_ptr<ConnCore>>& touched);
};

inline constexpr std::size_t cid_len = 18;

}  // namespace core::quic
