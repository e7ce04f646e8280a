#include "core/net/datagram_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

std::error_code UdpDatagrams::try_send_many(std::span<const Transmit> ts, std::size_t& sent) {
  sent = 0;
  constexpr std::size_t max_batch = 64;
  while (sent < ts.size()) {
    std::size_t n = std::min(max_batch, ts.size() - sent);
    // Segmented transmissions go one by one; plain ones leave together.
    if (ts[sent].segment_size) {
      if (auto ec = try_send(ts[sent])) return ec;
      ++sent;
      continue;
    }
    mmsghdr msgs[max_batch];
    iovec iov[max_batch];
    std::size_t k = 0;
    for (; k < n && !ts[sent + k].segment_size; ++k) {
      auto& t = ts[sent + k];
      iov[k] = {const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(t.destination.data()));
      msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(t.destination.size());
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(k), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return std::make_error_code(std::errc::operation_would_block);
      if (errno == EBADF) return std::make_error_code(std::errc::bad_file_descriptor);
      ++sent;  // this datagram is lost (unreachable peer and the like); go on with the rest
      continue;
    }
    sent += static_cast<std::size_t>(r);
  }
  return {};
}

base::Task<void> UdpDatagrams::writable() {
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

base::Task<base::Result<std::size_t>> UdpDatagrams::receive(std::span<RecvSlot> slots) {
  if (slots.empty()) co_return std::size_t{0};
  constexpr std::size_t max_batch = 64;
  for (;;) {
    std::size_t want = std::min(max_batch, slots.size());
    mmsghdr msgs[max_batch];
    iovec iov[max_batch];
    sockaddr_storage from[max_batch];
    for (std::size_t k = 0; k < want; ++k) {
      iov[k] = {slots[k].buffer.data(), slots[k].buffer.size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = ::recvmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (r > 0) {
      std::size_t n = 0;
      for (int k = 0; k < r; ++k) {
        if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take
        auto& s = slots[n];
        if (static_cast<std::size_t>(k) != n) {
          std::memcpy(s.buffer.data(), slots[static_cast<std::size_t>(k)].buffer.data(), msgs[k].msg_len);
        }
        s.length = msgs[k].msg_len;
        s.source.resize(msgs[k].msg_hdr.msg_namelen);
        std::memcpy(s.source.data(), &from[k], msgs[k].msg_hdr.msg_namelen);
        ++n;
      }
      if (n > 0) co_return n;
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EINTR) continue;  // ICMP reports
      co_return base::fail(base::Error(std::error_code(err, std::system_category())).context("udp receive"));
    }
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
