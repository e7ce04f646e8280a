#include "core/datagram_socket.hpp"

#include <sys/socket.h>

namespace core::transport {

UdpDatagrams::UdpDatagrams(udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  local_ = socket_.local_endpoint(ec);
}

UdpDatagrams::~UdpDatagrams() { close(); }

void UdpDatagrams::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::error_code UdpDatagrams::try_send(const Transmit& t) {
  std::error_code result;
  for_each_segment(t, [&](std::span<const std::uint8_t> d) {
    if (result) return;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(d.data(), d.size()), t.destination, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      result = std::make_error_code(std::errc::operation_would_block);
      return;
    }
    // Refused or unreachable peers and other per-datagram failures lose only this datagram;
    // QUIC treats it as a loss.
    if (ec == asio::error::bad_descriptor) result = std::make_error_code(std::errc::bad_file_descriptor);
  });
  return result;
}

base::Task<void> UdpDatagrams::writable() {
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

base::Task<base::Result<std::size_t>> UdpDatagrams::receive(std::span<RecvSlot> slots) {
  if (slots.empty()) co_return std::size_t{0};
  for (;;) {
    std::size_t n = 0;
    while (n < slots.size()) {
      boost::system::error_code ec;
      auto& s = slots[n];
      std::size_t len = socket_.receive_from(asio::buffer(s.buffer.data(), s.buffer.size()), s.source, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::message_size || ec == asio::error::network_unreachable ||
          ec == asio::error::host_unreachable)
        continue;  // an ICMP report or a truncated datagram: skip it
      if (ec) {
        if (n > 0) break;
        co_return base::fail(base::Error(std::error_code(ec.value(), std::system_category())).context("udp receive"));
      }
      s.length = len;
      ++n;
    }
    if (n > 0) co_return n;
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      if (!socket_.is_open()) co_return base::fail("udp socket closed");
      throw boost::system::system_error(ec);
    }
    if (ec) co_return base::fail(std::error_code(ec.value(), std::system_category()));
  }
}

ImpairedSocket::ImpairedSocket(std::shared_ptr<DatagramSocket> inner, Impairment how, asio::any_io_executor ex)
    : inner_(std::move(inner)), how_(how), ex_(std::move(ex)), rng_(how.seed) {}

ImpairedSocket::Counts ImpairedSocket::counts() const {
  std::lock_guard l(mutex_);
  return counts_;
}

void ImpairedSocket::send_later(std::vector<std::uint8_t> bytes, udp::endpoint to, std::chrono::milliseconds after) {
  auto timer = std::make_shared<asio::steady_timer>(ex_, after);
  std::weak_ptr<ImpairedSocket> weak = weak_from_this();
  timer->async_wait([timer, weak, bytes = std::move(bytes), to](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    (void)self->inner_->try_send({bytes, to, std::nullopt});
  });
}

std::error_code ImpairedSocket::try_send(const Transmit& t) {
  std::error_code result;
  for_each_segment(t, [&](std::span<const std::uint8_t> d) {
    if (result) return;
    bool drop, dup, late;
    {
      std::lock_guard l(mutex_);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      drop = u(rng_) < how_.loss;
      dup = u(rng_) < how_.duplicate;
      late = u(rng_) < how_.reorder;
      ++counts_.sent;
      if (drop) ++counts_.dropped;
      if (!drop && dup) ++counts_.duplicated;
      if (!drop && late) ++counts_.reordered;
    }
    if (drop) return;
    std::vector<std::uint8_t> bytes(d.begin(), d.end());
    auto delay = how_.delay + (late ? how_.reorder_by : std::chrono::milliseconds(0));
    if (dup) send_later(bytes, t.destination, delay + std::chrono::milliseconds(1));
    if (delay.count() > 0) {
      send_later(std::move(bytes), t.destination, delay);
      return;
    }
    auto ec = inner_->try_send({d, t.destination, std::nullopt});
    if (ec == std::errc::operation_would_block) return;  // counts as one more loss
    if (ec) result = ec;
  });
  return result;
}

}  // namespace core::transport
