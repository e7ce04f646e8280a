#include "core/net/datagram_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::transport {

namespace {

constexpr std::size_t udp_batch = 64;
// Receive buffers: each takes one datagram, or up to 64 KiB of coalesced ones.
constexpr std::size_t gro_buffers = 16, gro_buffer_size = 65536;

std::error_code udp_send_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return std::make_error_code(std::errc::operation_would_block);
  if (err == EBADF) return std::make_error_code(std::errc::bad_file_descriptor);
  return std::error_code(err, std::system_category());
}

}  // namespace

UdpDatagrams::UdpDatagrams(udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  local_ = socket_.local_endpoint(ec);
  int on = 1;  // a kernel without it delivers datagrams one by one, which we take as well
  (void)::setsockopt(socket_.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

UdpDatagrams::~UdpDatagrams() { close(); }

void UdpDatagrams::close() {
  std::lock_guard l(m_);
  boost::system::error_code ec;
  socket_.close(ec);
}

base::Task<boost::system::error_code> UdpDatagrams::wait(udp::socket::wait_type what) {
  // The wait starts under the lock; the initiation holds plain values (see ChangeSignal).
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                            void(boost::system::error_code)>(
      [self = this, what](auto handler) {
        std::lock_guard l(self->m_);
        self->socket_.async_wait(what, std::move(handler));
      },
      asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool UdpDatagrams::is_open() {
  std::lock_guard l(m_);
  return socket_.is_open();
}

bool UdpDatagrams::move_to(const std::shared_ptr<asio::io_context>& loop) {
  std::lock_guard l(m_);
  if (!loop || !socket_.is_open()) return false;
  boost::system::error_code ec;
  const auto protocol = local_.protocol();
  const auto fd = socket_.release(ec);
  if (ec) return false;
  udp::socket moved(*loop);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  moved.non_blocking(true, ec);
  socket_ = std::move(moved);
  loop_ = loop;
  return true;
}

std::error_code UdpDatagrams::try_send(const Transmit& t) {
  std::size_t sent = 0;
  return try_send_many(std::span(&t, 1), sent);
}

std::error_code UdpDatagrams::send_batch(std::span<const Transmit> ts, std::size_t& sent) {
  sent = 0;
  if (ts.empty()) return {};
  mmsghdr msgs[udp_batch];
  iovec iov[udp_batch];
  alignas(cmsghdr) std::uint8_t ctrl[udp_batch][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t last_msg[udp_batch];  // per transmission: the index of its last message
  const bool gso = gso_.load(std::memory_order_relaxed);
  std::size_t k = 0, nt = 0;
  for (; nt < ts.size() && nt < udp_batch; ++nt) {
    auto& t = ts[nt];
    std::size_t seg = t.segment_size ? std::max<std::size_t>(*t.segment_size, 1) : t.contents.size();
    bool whole = gso || t.contents.size() <= seg;
    std::size_t parts = whole ? 1 : (t.contents.size() + seg - 1) / seg;
    if (k + parts > udp_batch) break;
    for (std::size_t p = 0; p < parts; ++p, ++k) {
      auto piece = whole ? t.contents : t.contents.subspan(p * seg, std::min(seg, t.contents.size() - p * seg));
      iov[k] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(t.destination.data()));
      msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(t.destination.size());
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      if (whole && t.contents.size() > seg) {
        msgs[k].msg_hdr.msg_control = ctrl[k];
        msgs[k].msg_hdr.msg_controllen = sizeof ctrl[k];
        auto* cm = CMSG_FIRSTHDR(&msgs[k].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      }
    }
    last_msg[nt] = k - 1;
  }
  if (nt == 0) return send_long(ts[0], sent);
  int r, err;
  {
    std::lock_guard l(m_);
    r = ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(k), MSG_DONTWAIT);
    err = errno;
  }
  if (r < 0) {
    if (gso && (err == EIO || err == EINVAL) && msgs[0].msg_hdr.msg_controllen > 0) {
      // The kernel or the device takes no segmentation offload: split from now on.
      gso_.store(false, std::memory_order_relaxed);
      return {};
    }
    auto ec = udp_send_error(err);
    if (ec == std::errc::operation_would_block || ec == std::errc::bad_file_descriptor) return ec;
    // Refused or unreachable peers and other per-datagram failures lose only this transmission;
    // QUIC treats it as a loss.
    sent = 1;
    return {};
  }
  while (sent < nt && last_msg[sent] < static_cast<std::size_t>(r)) ++sent;
  return {};
}

std::error_code UdpDatagrams::send_long(const Transmit& t, std::size_t& sent) {
  sent = 0;
  std::vector<Transmit> parts;
  for_each_segment(t, [&](std::span<const std::uint8_t> d) { parts.push_back({d, t.destination, std::nullopt}); });
  for (std::size_t done = 0; done < parts.size();) {
    std::size_t n = 0;
    auto ec = send_batch(std::span(parts).subspan(done), n);
    if (ec && done == 0) return ec;
    if (ec) break;  // the datagrams left behind are lost, as any datagram may be
    done += n;
  }
  sent = 1;
  return {};
}

std::error_code UdpDatagrams::try_send_many(std::span<const Transmit> ts, std::size_t& sent) {
  sent = 0;
  while (sent < ts.size()) {
    std::size_t n = 0;
    auto ec = send_batch(ts.subspan(sent), n);
    sent += n;
    if (ec) return ec;
  }
  return {};
}

base::Task<void> UdpDatagrams::writable() { (void)co_await wait(udp::socket::wait_write); }

std::size_t UdpDatagrams::take_kept(std::span<RecvSlot> slots) {
  std::size_t n = 0;
  while (n < slots.size() && kept_next_ < kept_.size()) {
    auto& kb = kept_[kept_next_];
    std::size_t len = std::min(kb.segment, kb.length);
    auto& s = slots[n];
    if (len <= s.buffer.size()) {  // a larger one than any packet we take is dropped
      std::memcpy(s.buffer.data(), rx_buf_.data() + kb.offset, len);
      s.length = len;
      s.source = kb.source;
      ++n;
    }
    kb.offset += len;
    kb.length -= len;
    if (kb.length == 0) ++kept_next_;
  }
  if (kept_next_ == kept_.size()) {
    kept_.clear();
    kept_next_ = 0;
  }
  return n;
}

base::Task<base::Result<std::size_t>> UdpDatagrams::receive(std::span<RecvSlot> slots) {
  if (slots.empty()) co_return std::size_t{0};
  if (rx_buf_.empty()) rx_buf_.resize(gro_buffers * gro_buffer_size);
  for (;;) {
    if (auto n = take_kept(slots)) co_return n;
    mmsghdr msgs[gro_buffers];
    iovec iov[gro_buffers];
    sockaddr_storage from[gro_buffers];
    alignas(cmsghdr) std::uint8_t ctrl[gro_buffers][CMSG_SPACE(sizeof(int))];
    for (std::size_t k = 0; k < gro_buffers; ++k) {
      iov[k] = {rx_buf_.data() + k * gro_buffer_size, gro_buffer_size};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_control = ctrl[k];
      msgs[k].msg_hdr.msg_controllen = sizeof ctrl[k];
    }
    int r, err;
    {
      std::lock_guard l(m_);
      r = ::recvmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(gro_buffers), MSG_DONTWAIT, nullptr);
      err = errno;
    }
    if (r > 0) {
      for (int k = 0; k < r; ++k) {
        auto& h = msgs[k].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take
        std::size_t segment = msgs[k].msg_len;
        for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
        Kept kb{static_cast<std::size_t>(k) * gro_buffer_size, msgs[k].msg_len, std::max<std::size_t>(segment, 1), {}};
        kb.source.resize(h.msg_namelen);
        std::memcpy(kb.source.data(), &from[k], h.msg_namelen);
        if (kb.length > 0) kept_.push_back(kb);
      }
      continue;
    }
    if (r < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EINTR) continue;  // ICMP reports
      co_return base::fail(base::Error(std::error_code(err, std::system_category())).context("udp receive"));
    }
    auto ec = co_await wait(udp::socket::wait_read);
    if (ec == asio::error::operation_aborted) {
      if (!is_open()) co_return base::fail("udp socket closed");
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
