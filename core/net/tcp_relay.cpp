#include "core/net/tcp_relay.hpp"

namespace core::tcp_relay {

bool append_record(std::vector<std::uint8_t>& batch, std::span<const std::uint8_t> d) {
  if (d.size() > max_record) return false;
  batch.push_back(static_cast<std::uint8_t>(d.size() >> 8));
  batch.push_back(static_cast<std::uint8_t>(d.size()));
  batch.insert(batch.end(), d.begin(), d.end());
  return true;
}

void fill_batch(std::vector<std::uint8_t>& batch, const Datagram& first, Queue& queue) {
  batch.clear();
  append_record(batch, first);
  while (batch.size() < batch_close) {
    auto d = queue.try_recv();
    if (!d) break;
    append_record(batch, *d);
  }
}

TcpDatagrams::~TcpDatagrams() { close(); }

void TcpDatagrams::close() {
  if (closed_.exchange(true)) return;
  sh_->outgoing.close();
  sh_->inbox.close();
  sh_->reader_task.abort();
}

std::error_code TcpDatagrams::try_send(const transport::Transmit& t) {
  if (sh_->writer_done || sh_->outgoing.closed()) return std::make_error_code(std::errc::broken_pipe);
  transport::for_each_segment(t, [&](std::span<const std::uint8_t> d) {
    (void)sh_->outgoing.try_send(Datagram(d.begin(), d.end()));  // a full queue drops it
  });
  return {};
}

base::Task<base::Result<std::size_t>> TcpDatagrams::receive(std::span<transport::RecvSlot> slots) {
  if (slots.empty()) co_return std::size_t{0};
  auto [ec, first] = co_await sh_->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::channel_errc::channel_closed) co_return base::fail("relay tunnel closed");
  if (ec) throw boost::system::system_error(ec);  // cancelled: nothing was taken
  auto put = [&](transport::RecvSlot& s, const Datagram& d) {
    s.length = std::min(d.size(), s.buffer.size());
    std::copy_n(d.begin(), s.length, s.buffer.begin());
    s.source = peer_;
  };
  put(slots[0], first);
  std::size_t n = 1;
  while (n < slots.size()) {
    bool took = false;
    sh_->inbox.try_receive([&](boost::system::error_code e, Datagram d) {
      if (e) return;
      put(slots[n++], d);
      took = true;
    });
    if (!took) break;
  }
  co_return n;
}

udp::endpoint TcpDatagrams::local_endpoint() const {
  if (peer_.address().is_v6()) return udp::endpoint(asio::ip::address_v6::any(), 0);
  return udp::endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace core::tcp_relay
