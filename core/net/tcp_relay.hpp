// The TCP relay tunnel: turns the server link (any asio byte stream: plain TCP or TLS) into a
// datagram socket for a QUIC endpoint. Each direction is a plain sequence of records, a 2-byte
// big-endian length and that many bytes. A writer task gathers queued datagrams into batches of
// about 60 KiB; a reader task splits the stream back into datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "core/net/datagram_socket.hpp"

namespace core::tcp_relay {

using udp = asio::ip::udp;
using Datagram = std::vector<std::uint8_t>;
using Queue = base::Channel<Datagram>;

inline constexpr std::size_t queue_capacity = 1024;
inline constexpr std::size_t max_record = 65'535;
inline constexpr std::size_t batch_close = 61'440;
inline constexpr std::size_t batch_reserve = 65'536;

// Appends the record of `d`; a datagram longer than 65,535 bytes is left out (false).
bool append_record(std::vector<std::uint8_t>& batch, std::span<const std::uint8_t> d);

// Empties `batch`, appends `first`, then takes datagrams already waiting in `queue` (without
// waiting) until none is left or the batch reaches 61,440 bytes.
void fill_batch(std::vector<std::uint8_t>& batch, const Datagram& first, Queue& queue);

namespace detail {

// Datagrams from the peer, handed from the reader task to receive().
using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)>;

struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : inbox(ex, queue_capacity), writer_task(ex), reader_task(ex) {}
  Queue outgoing{queue_capacity};
  // A receive waiting here is an operation of the io_context: when the io_context shuts down
  // with the endpoint's receive loop still waiting, the wait (and the loop with it) is
  // destroyed. A wait parked in a plain queue would keep the loop, which owns this socket, alive
  // for ever.
  Inbox inbox;
  std::atomic<bool> writer_done{false};
  // The writer ends once `outgoing` is closed and sent; closing the tunnel aborts the reader.
  // Both tasks hold this part, so neither group is dropped before its task has ended.
  base::TaskGroup writer_task;
  base::TaskGroup reader_task;
};

template <typename Stream>
void shutdown_write(Stream& s) {
  boost::system::error_code ec;
  if constexpr (requires { s.shutdown(asio::socket_base::shutdown_send, ec); })
    s.shutdown(asio::socket_base::shutdown_send, ec);
  else if constexpr (requires { s.lowest_layer(); })
    s.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
}

template <typename Stream>
base::Task<void> writer(std::shared_ptr<Stream> stream, std::shared_ptr<Shared> sh) {
  std::vector<std::uint8_t> batch;
  batch.reserve(batch_reserve);
  for (;;) {
    auto d = co_await sh->outgoing.recv();
    if (!d) break;
    fill_batch(batch, *d, sh->outgoing);
    if (batch.empty()) continue;
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  sh->writer_done = true;
  sh->outgoing.close();
  shutdown_write(*stream);
}

template <typename Stream>
base::Task<void> reader(std::shared_ptr<Stream> stream, std::shared_ptr<Shared> sh) {
  for (;;) {
    std::uint8_t hdr[2];
    auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
    (void)n;
    Datagram d;
    if (!ec) {
      d.resize(static_cast<std::size_t>(hdr[0]) << 8 | hdr[1]);
      if (!d.empty()) {
        auto [ec2, n2] = co_await asio::async_read(*stream, asio::buffer(d), asio::as_tuple(asio::use_awaitable));
        (void)n2;
        ec = ec2;
      }
    }
    if (ec) {
      // The tunnel going away cancels the read; that ends the task without a word.
      if (ec != asio::error::operation_aborted)
        base::log::info("[relay] tcp stream ended: {}", ec == asio::error::eof ? "unexpected end of file" : ec.message());
      break;
    }
    auto [sent] = co_await sh->inbox.async_send(boost::system::error_code{}, std::move(d),
                                                asio::as_tuple(asio::use_awaitable));
    if (sent) break;  // the tunnel was closed
  }
  // What was delivered stays receivable; after it, receiving stays quiet (the connection ends
  // by its idle time-out) until the caller gives up or the tunnel is closed.
}

}  // namespace detail

class TcpDatagrams final : public transport::DatagramSocket {
public:
  // Takes the link over and starts its writer and reader tasks on the link's executor.
  template <typename Stream>
  static std::shared_ptr<TcpDatagrams> create(Stream stream, udp::endpoint peer) {
    auto strand = asio::make_strand(stream.get_executor());
    auto s = std::make_shared<Stream>(std::move(stream));
    auto sh = std::make_shared<detail::Shared>(strand);
    (void)sh->writer_task.spawn(detail::writer(s, sh), "[relay] tunnel writer");
    (void)sh->reader_task.spawn(detail::reader(s, sh), "[relay] tunnel reader");
    return std::shared_ptr<TcpDatagrams>(new TcpDatagrams(std::move(sh), strand, peer));
  }
  ~TcpDatagrams() override;

  // Queues each datagram without waiting; a full queue drops it and the call still succeeds.
  // Fails with a broken pipe once the writer has ended.
  std::error_code try_send(const transport::Transmit& t) override;
  base::Task<void> writable() override { co_return; }
  base::Task<base::Result<std::size_t>> receive(std::span<transport::RecvSlot> slots) override;
  [[nodiscard]] udp::endpoint local_endpoint() const override;
  void close() override;

  [[nodiscard]] const udp::endpoint& peer() const { return peer_; }

private:
  TcpDatagrams(std::shared_ptr<detail::Shared> sh, asio::strand<asio::any_io_executor> strand, udp::endpoint peer)
      : sh_(std::move(sh)), strand_(std::move(strand)), peer_(peer) {}

  std::shared_ptr<detail::Shared> sh_;
  asio::strand<asio::any_io_executor> strand_;
  udp::endpoint peer_;
  std::atomic<bool> closed_{false};
};

}  // namespace core::tcp_relay
