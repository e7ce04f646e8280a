// The datagram socket under a QUIC endpoint: a UDP socket, the TCP relay tunnel, or a test
// socket that impairs another one. Sends never wait; receiving waits for at least one datagram
// and is safe to cancel (a cancelled receive loses nothing).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace core::transport {

using udp = asio::ip::udp;

// One transmission: `contents` holds one datagram, or several of `segment_size` bytes each
// (the last may be shorter).
struct Transmit {
  std::span<const std::uint8_t> contents;
  udp::endpoint destination;
  std::optional<std::size_t> segment_size;
};

// Where a received datagram lands: the caller's buffer; the socket fills in length and source.
struct RecvSlot {
  std::span<std::uint8_t> buffer;
  std::size_t length = 0;
  udp::endpoint source;
};

// Splits a transmission into its datagrams (a segment size of 0 counts as 1).
template <typename F>
void for_each_segment(const Transmit& t, F&& f) {
  std::size_t seg = t.segment_size ? std::max<std::size_t>(*t.segment_size, 1) : t.contents.size();
  if (t.contents.empty()) {
    f(t.contents);
    return;
  }
  for (std::size_t off = 0; off < t.contents.size(); off += seg)
    f(t.contents.subspan(off, std::min(seg, t.contents.size() - off)));
}

class DatagramSocket {
public:
  virtual ~DatagramSocket() = default;

  // Sends without waiting. std::errc::operation_would_block means nothing more could be sent now
  // (wait with writable()); any other error is final for this socket.
  virtual std::error_code try_send(const Transmit& t) = 0;
  // Sends several transmissions in order; `sent` tells how many left. Stops at the first
  // would-block or error, which it returns.
  virtual std::error_code try_send_many(std::span<const Transmit> ts, std::size_t& sent) {
    sent = 0;
    for (auto& t : ts) {
      if (auto ec = try_send(t)) return ec;
      ++sent;
    }
    return {};
  }
  // Completes when a send may succeed again.
  virtual base::Task<void> writable() = 0;
  // Waits for at least one datagram and fills up to slots.size() of them; gives the count.
  // An error means the socket is closed for good.
  virtual base::Task<base::Result<std::size_t>> receive(std::span<RecvSlot> slots) = 0;
  [[nodiscard]] virtual udp::endpoint local_endpoint() const = 0;
  virtual void close() = 0;
  // Moves the socket's waits onto `loop` (an io_context run by one thread of its own), before
  // anything waits on it; the socket keeps `loop` until it is gone. False when this socket
  // cannot move: its waits stay where they are.
  virtual bool move_to(const std::shared_ptr<asio::io_context>& loop) {
    (void)loop;
    return false;
  }
};

// A UDP socket (IPv4 or IPv6) in non-blocking mode. A segmented transmission leaves in one
// call with segmentation offload (UDP_SEGMENT) unless the kernel refused it once; then, and for
// the rest of the socket's life, its datagrams leave one by one in a sendmmsg batch. Receiving
// takes coalesced datagrams (UDP_GRO) where the kernel offers them and hands them out one per
// slot.
class UdpDatagrams final : public DatagramSocket {
public:
  explicit UdpDatagrams(udp::socket socket);
  ~UdpDatagrams() override;

  std::error_code try_send(const Transmit& t) override;
  std::error_code try_send_many(std::span<const Transmit> ts, std::size_t& sent) override;
  base::Task<void> writable() override;
  base::Task<base::Result<std::size_t>> receive(std::span<RecvSlot> slots) override;
  [[nodiscard]] udp::endpoint local_endpoint() const override { return local_; }
  void close() override;
  bool move_to(const std::shared_ptr<asio::io_context>& loop) override;

  [[nodiscard]] udp::socket& socket() { return socket_; }

private:
  // Sends ts[0..] with one sendmmsg (at most one batch); gives how many left, or the error of the
  // first when none did.
  std::error_code send_batch(std::span<const Transmit> ts, std::size_t& sent);
  // Sends a transmission of more datagrams than one batch holds, split, in several batches.
  std::error_code send_long(const Transmit& t, std::size_t& sent);
  // Hands out received datagrams kept from an earlier call; gives how many slots it filled.
  std::size_t take_kept(std::span<RecvSlot> slots);
  base::Task<boost::system::error_code> wait(udp::socket::wait_type what);
  bool is_open();

  std::shared_ptr<asio::io_context> loop_;  // where the socket moved to; outlives it
  // Held for every use of socket_: it may be closed from any thread while the endpoint's driver
  // sends and waits on it.
  std::mutex m_;
  udp::socket socket_;
  udp::endpoint local_;
  std::atomic<bool> gso_ = true;

  // Received, not yet handed out: whole buffers of coalesced datagrams.
  struct Kept {
    std::size_t offset = 0, length = 0, segment = 0;
    udp::endpoint source;
  };
  std::vector<std::uint8_t> rx_buf_;
  std::vector<Kept> kept_;
  std::size_t kept_next_ = 0;
};

// What the impairing socket does to every datagram it sends, drawn from a seeded generator.
struct Impairment {
  double loss = 0.0;       // probability that a datagram is dropped
  double duplicate = 0.0;  // probability that a datagram is sent twice
  double reorder = 0.0;    // probability that a datagram is held back behind later ones
  std::chrono::milliseconds delay{0};       // added to every datagram
  std::chrono::milliseconds reorder_by{5};  // extra hold-back of a reordered datagram
  std::uint64_t seed = 1;
};

// Wraps another socket and drops, delays, duplicates and reorders what it sends. For tests.
class ImpairedSocket final : public DatagramSocket, public std::enable_shared_from_this<ImpairedSocket> {
public:
  ImpairedSocket(std::shared_ptr<DatagramSocket> inner, Impairment how, asio::any_io_executor ex);

  std::error_code try_send(const Transmit& t) override;
  base::Task<void> writable() override { return inner_->writable(); }
  base::Task<base::Result<std::size_t>> receive(std::span<RecvSlot> slots) override {
    return inner_->receive(slots);
  }
  [[nodiscard]] udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
  void close() override { inner_->close(); }
  bool move_to(const std::shared_ptr<asio::io_context>& loop) override { return inner_->move_to(loop); }

  struct Counts {
    std::uint64_t sent = 0, dropped = 0, duplicated = 0, reordered = 0;
  };
  [[nodiscard]] Counts counts() const;

private:
  void send_later(std::vector<std::uint8_t> bytes, udp::endpoint to, std::chrono::milliseconds after);

  std::shared_ptr<DatagramSocket> inner_;
  Impairment how_;
  asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  std::mt19937_64 rng_;
  Counts counts_;
};

}  // namespace core::transport
