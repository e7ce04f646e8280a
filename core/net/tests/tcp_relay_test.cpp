// The TCP relay tunnel on a loopback TCP pair: record format, batching, the queue limit, the
// reader's ends, and QUIC end to end through two tunnels.
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

#include <spdlog/spdlog.h>

#include <thread>

#include "core/net/tcp_relay.hpp"
#include "core/net/transport.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using tcp_relay::Datagram;
using tcp_relay::TcpDatagrams;
using transport::udp;
using base::operator||;
using base::operator&&;

std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

const udp::endpoint server_addr(asio::ip::make_address_v4("127.0.0.1"), 21116);

// Reads exactly n bytes from the raw end, running the io_context meanwhile.
std::vector<std::uint8_t> read_raw(asio::io_context& io, tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  bool done = false;
  asio::async_read(s, asio::buffer(out), [&](boost::system::error_code, std::size_t k) {
    got = k;
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) {
    io.run_for(10ms);
    io.restart();
  }
  out.resize(got);
  return out;
}

TEST(TcpRelay, DatagramBecomesOneLengthPrefixedRecord) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
  Datagram d(1200);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  EXPECT_FALSE(tunnel->try_send({d, udp::endpoint(), std::nullopt}));
  auto got = read_raw(io, b, 1202);
  ASSERT_EQ(got.size(), 1202u);
  EXPECT_EQ(got[0], 0x04);
  EXPECT_EQ(got[1], 0xB0);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin() + 2));
}

TEST(TcpRelay, SegmentedTransmissionBecomesSeveralDatagrams) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
  Datagram d(3000, 9);
  EXPECT_FALSE(tunnel->try_send({d, udp::endpoint(), 1200}));
  auto got = read_raw(io, b, 3006);
  ASSERT_EQ(got.size(), 3006u);
  EXPECT_EQ((got[0] << 8) | got[1], 1200);
  EXPECT_EQ((got[1202] << 8) | got[1203], 1200);
  EXPECT_EQ((got[2404] << 8) | got[2405], 600);
}

TEST(TcpRelay, BatchesCloseAtSixtyKibibytes) {
  struct Row {
    std::size_t waiting, size, records, bytes;
  };
  for (auto row : {Row{3, 1000, 3, 3006}, Row{200, 1400, 44, 61'688}, Row{0, 0, 1, 2}}) {
    tcp_relay::Queue q(tcp_relay::queue_capacity);
    for (std::size_t i = 0; i < row.waiting - (row.waiting ? 1 : 0); ++i) q.try_send(Datagram(row.size, 1));
    std::vector<std::uint8_t> batch;
    tcp_relay::fill_batch(batch, Datagram(row.size, 1), q);
    EXPECT_EQ(batch.size(), row.bytes) << row.size;
    std::size_t records = 0;
    for (std::size_t off = 0; off < batch.size(); ++records) off += 2 + ((batch[off] << 8) | batch[off + 1]);
    EXPECT_EQ(records, row.records);
  }
  // A datagram over 65,535 bytes never makes a record.
  tcp_relay::Queue q(4);
  q.try_send(Datagram(70'000));
  q.try_send(Datagram(5, 2));
  std::vector<std::uint8_t> batch;
  tcp_relay::fill_batch(batch, Datagram(3, 1), q);
  EXPECT_EQ(batch.size(), 5u + 7u);
}

TEST(TcpRelay, FullQueueDropsAndStillSucceeds) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
  io.run_for(20ms);  // the writer now waits for its first datagram
  io.restart();
  Datagram d(100, 7);
  for (int i = 0; i < 1100; ++i) EXPECT_FALSE(tunnel->try_send({d, udp::endpoint(), std::nullopt}));
  tunnel.reset();  // the writer sends what is queued, then shuts its side down
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 65536> buf;
  for (int i = 0; i < 500; ++i) {
    boost::system::error_code ec;
    io.run_for(5ms);
    io.restart();
    b.non_blocking(true);
    auto n = b.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  ASSERT_EQ(all.size() % 102, 0u);
  // One datagram went straight to the waiting writer; the queue held 1,024 more.
  EXPECT_GE(all.size() / 102, 1024u);
  EXPECT_LE(all.size() / 102, 1025u);
}

TEST(TcpRelay, ReaderDeliversRecordsFromPeer) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
  EXPECT_EQ(tunnel->local_endpoint(), udp::endpoint(asio::ip::address_v4::any(), 0));
  // An empty record, then a record split over two writes.
  std::vector<std::uint8_t> bytes{0, 0, 0, 5, 'h', 'e'};
  asio::write(b, asio::buffer(bytes));
  io.run_for(20ms);
  io.restart();
  std::vector<std::uint8_t> rest{'l', 'l', 'o'};
  asio::write(b, asio::buffer(rest));
  io.run_for(20ms);
  io.restart();
  std::vector<std::uint8_t> store(4 * 100);
  std::vector<transport::RecvSlot> slots;
  for (int i = 0; i < 4; ++i) slots.push_back({std::span(store.data() + i * 100, 100), 99, {}});
  std::optional<base::Result<std::size_t>> n;
  asio::co_spawn(io, tunnel->receive(slots), [&](std::exception_ptr, base::Result<std::size_t> r) { n = r; });
  for (int i = 0; i < 100 && !n; ++i) io.run_for(5ms);
  ASSERT_TRUE(n && *n);
  ASSERT_EQ(**n, 2u);
  EXPECT_EQ(slots[0].length, 0u);
  EXPECT_EQ(slots[0].source, server_addr);
  EXPECT_EQ(slots[1].length, 5u);
  EXPECT_EQ(slots[1].source, server_addr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slots[1].buffer.data()), 5), "hello");
}

TEST(TcpRelay, StreamEndingIsLoggedOnceAndReceivingStaysQuiet) {
  for (bool mid_record : {true, false}) {
    asio::io_context io;
    LogCapture log;
    auto [a, b] = tcp_pair(io);
    auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
    std::vector<std::uint8_t> bytes = mid_record ? std::vector<std::uint8_t>{0, 9, 1, 2} : std::vector<std::uint8_t>{0, 1, 7};
    asio::write(b, asio::buffer(bytes));
    b.close();
    io.run_for(50ms);
    io.restart();
    std::vector<std::uint8_t> store(100);
    transport::RecvSlot slot{std::span(store), 0, {}};
    std::size_t delivered = 0;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          for (;;) {
            asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
            auto r = co_await (tunnel->receive(std::span(&slot, 1)) || t.async_wait(asio::use_awaitable));
            if (r.index() == 1) break;
            delivered += std::get<0>(r).value_or(0);
          }
          finished = true;
        },
        asio::detached);
    for (int i = 0; i < 100 && !finished; ++i) io.run_for(10ms);
    EXPECT_TRUE(finished);
    EXPECT_EQ(delivered, mid_record ? 0u : 1u);
    int lines = 0;
    for (auto& l : log.lines()) lines += l.find("[relay] tcp stream ended: ") != std::string::npos;
    EXPECT_EQ(lines, 1);
  }
}

TEST(TcpRelay, SendsFailWithBrokenPipeAfterWriterEnds) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
  b.set_option(asio::socket_base::linger(true, 0));
  b.close();  // reset: the writer's next write fails
  std::error_code last;
  Datagram d(1000, 1);
  int ok_sends = 0;
  for (int i = 0; i < 200 && !last; ++i) {
    last = tunnel->try_send({d, udp::endpoint(), std::nullopt});
    ok_sends += !last;
    io.run_for(5ms);
    io.restart();
  }
  EXPECT_GE(ok_sends, 1);  // accepted while the writer lived
  EXPECT_EQ(last, std::make_error_code(std::errc::broken_pipe));
}

TEST(TcpRelay, EndpointOnTunnelGoesAwayWithItsIoContext) {
  // The io_context stops for good while an endpoint's receive loop waits on the tunnel and the
  // endpoint's clean-up is still queued: destroying the io_context frees the loop, the
  // endpoint, its connection and the tunnel (the sanitizer build reports anything left behind).
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto tunnel = TcpDatagrams::create(std::move(a), server_addr);
  auto viewer = transport::viewer_endpoint_on(tunnel, io.get_executor());
  ASSERT_TRUE(viewer);
  tunnel.reset();
  auto connecting = viewer->connect(server_addr, "tessaline");
  ASSERT_TRUE(connecting);
  io.run_for(50ms);  // the first packets leave; the receive loop waits for an answer
  viewer->close();
  io.stop();
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

TEST(TcpRelay, QuicEndToEndThroughTwoTunnels) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  // The relay server would pass bytes between the two links; a direct TCP pair does the same.
  auto host_tunnel = TcpDatagrams::create(std::move(a), server_addr);
  auto viewer_tunnel = TcpDatagrams::create(std::move(b), server_addr);
  std::optional<bool> ok;
  auto data = pattern(1u << 20);
  asio::co_spawn(
      asio::make_strand(io),
      [&, host_tunnel, viewer_tunnel]() -> base::Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto host = transport::host_endpoint_on(host_tunnel, ex);
        auto viewer = transport::viewer_endpoint_on(viewer_tunnel, ex);
        auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, server_addr));
        EXPECT_TRUE(h && v);
        if (!h || !v) co_return false;
        auto hs = [&]() -> base::Task<std::vector<std::uint8_t>> {
          auto s = co_await h->accept_bi();
          std::vector<std::uint8_t> got(data.size());
          auto r = co_await s->read_exact(got);
          EXPECT_TRUE(r);
          auto d = co_await h->read_datagram();
          EXPECT_TRUE(d);
          EXPECT_EQ(d ? d->size() : 0u, 1000u);
          co_return got;
        };
        auto vs = [&]() -> base::Task<bool> {
          auto s = co_await v->open_bi();
          auto w = co_await s->write_all(data);
          auto out = co_await v->send_datagram(std::vector<std::uint8_t>(1000, 3));
          co_return w && out == quic::DatagramOutcome::sent;
        };
        auto [got, sent] = co_await (hs() && vs());
        EXPECT_TRUE(sent);
        co_return got == data;
      },
      [&](std::exception_ptr e, bool r) { ok = !e && r; });
  // No stop: the endpoints' clean-up (closing the tunnels, ending their tasks) runs to its end,
  // and then the io_context runs out of work.
  host_tunnel.reset();
  viewer_tunnel.reset();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run_for(60s); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace core
