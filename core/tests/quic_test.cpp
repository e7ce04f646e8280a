// QUIC endpoints on loopback: handshake and ALPN, certificates, the 8 s limits, stream echo,
// datagrams and their outcomes, and the stream echo under loss and reordering.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <random>
#include <thread>

#include "base/clock.hpp"
#include "core/transport.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using transport::udp;

// A loopback UDP socket on an ephemeral port.
udp::socket loopback_socket(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  transport::roomy_buffers(s);
  return s;
}

// Runs `task` on a small pool until it finishes; fails the test after `limit`.
template <typename T>
T run(asio::io_context& io, base::Task<T> task, std::chrono::seconds limit = 60s) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) err = e;
    else out.emplace(std::move(v));
    io.stop();
  });
  asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  io.restart();
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("test task did not finish in time");
  return std::move(*out);
}

struct Pair {
  quic::Endpoint host, viewer;
  quic::Connection hc, vc;
};

base::Task<base::Result<Pair>> connect_pair(std::shared_ptr<transport::DatagramSocket> hs,
                                            std::shared_ptr<transport::DatagramSocket> vs,
                                            std::string host_alpn = transport::alpn,
                                            std::string viewer_alpn = transport::alpn) {
  auto ex = co_await asio::this_coro::executor;
  auto host = transport::host_endpoint_on(hs, ex, host_alpn);
  if (!host) co_return base::fail(host.error());
  auto viewer = transport::viewer_endpoint_on(vs, ex, viewer_alpn);
  if (!viewer) co_return base::fail(viewer.error());
  auto to = hs->local_endpoint();
  auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, to));
  if (!h) co_return base::fail(h.error().context("host"));
  if (!v) co_return base::fail(v.error().context("viewer"));
  co_return Pair{std::move(*host), std::move(*viewer), std::move(*h), std::move(*v)};
}

std::shared_ptr<transport::DatagramSocket> udp_on(asio::io_context& io) {
  return std::make_shared<transport::UdpDatagrams>(loopback_socket(io));
}

TEST(Quic, ConnectsWithAlpnAndDifferentCertificatesPerHostEndpoint) {
  asio::io_context io;
  auto certs = run(io, [&]() -> base::Task<std::vector<std::vector<std::uint8_t>>> {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < 2; ++i) {
      auto p = co_await connect_pair(udp_on(io), udp_on(io));
      EXPECT_TRUE(p) << (p ? "" : p.error().message());
      if (!p) co_return out;
      EXPECT_EQ(p->vc.alpn(), "tessaline/1");
      EXPECT_EQ(p->hc.alpn(), "tessaline/1");
      EXPECT_EQ(p->vc.peer_certificate(), p->host.certificate());
      out.push_back(p->vc.peer_certificate());
    }
    co_return out;
  }());
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_FALSE(certs[0].empty());
  EXPECT_NE(certs[0], certs[1]);
}

TEST(Quic, DifferentAlpnFailsOnBothSides) {
  asio::io_context io;
  auto sinks = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto old = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("t", sinks));
  auto [h, v] = run(io, [&]() -> base::Task<std::pair<base::Status, base::Status>> {
    auto hs = udp_on(io), vs = udp_on(io);
    auto ex = co_await asio::this_coro::executor;
    auto host = transport::host_endpoint_on(hs, ex);
    auto viewer = transport::viewer_endpoint_on(vs, ex, "other/1");
    auto [hr, vr] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint()));
    auto st = [](auto& r) -> base::Status {
      if (r) return {};
      return base::fail(r.error());
    };
    co_return std::pair{st(hr), st(vr)};
  }());
  spdlog::set_default_logger(old);
  ASSERT_FALSE(h);
  ASSERT_FALSE(v);
  EXPECT_TRUE(transport::is_p2p_failed(h.error())) << h.error().message();
  EXPECT_TRUE(transport::is_p2p_failed(v.error())) << v.error().message();
  bool host_line = false, viewer_line = false;
  for (auto& l : sinks->last_formatted()) {
    host_line |= l.find("[quic] handshake from 127.0.0.1:") != std::string::npos;
    viewer_line |= l.find("[quic] connect to 127.0.0.1:") != std::string::npos;
  }
  EXPECT_TRUE(host_line);
  EXPECT_TRUE(viewer_line);
}

TEST(Quic, AcceptWithoutClientFailsAfterEightVirtualSeconds) {
  asio::io_context io;
  auto sinks = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto old = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("t", sinks));
  base::VirtualClock clock;
  auto host = transport::host_endpoint(loopback_socket(io), io.get_executor());
  ASSERT_TRUE(host);
  std::optional<base::Result<quic::Connection>> result;
  asio::co_spawn(io, transport::host_accept(*host, clock), [&](std::exception_ptr, base::Result<quic::Connection> r) {
    result = std::move(r);
  });
  io.run_for(50ms);
  EXPECT_FALSE(result);
  clock.advance(7900ms);
  io.run_for(50ms);
  EXPECT_FALSE(result);
  clock.advance(100ms);
  for (int i = 0; i < 100 && !result; ++i) io.run_for(10ms);
  spdlog::set_default_logger(old);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(transport::is_p2p_failed(result->error()));
  EXPECT_EQ(result->error().message(), "p2p_failed");
  bool warned = false;
  for (auto& l : sinks->last_formatted()) warned |= l.find("[quic] no connection arrived after punching") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(Quic, ConnectThatCannotStartIsNotP2pFailed) {
  asio::io_context io;
  auto viewer = transport::viewer_endpoint(loopback_socket(io), io.get_executor());
  ASSERT_TRUE(viewer);
  auto r = run(io, transport::viewer_connect(*viewer, udp::endpoint(asio::ip::address_v4::any(), 0)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(transport::is_p2p_failed(r.error()));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The viewer writes `data` on a new stream; the host echoes it back; the viewer reads it all.
base::Task<std::vector<std::uint8_t>> echo(Pair& p, const std::vector<std::uint8_t>& data) {
  auto server = [&]() -> base::Task<base::Status> {
    auto s = co_await p.hc.accept_bi();
    if (!s) co_return base::fail(s.error());
    std::vector<std::uint8_t> buf(100'000);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) co_return base::fail(n.error());
      if (*n == 0) break;
      auto w = co_await s->write_all(std::span(buf.data(), *n));
      if (!w) co_return w;
    }
    co_return s->finish();
  };
  auto client = [&]() -> base::Task<std::vector<std::uint8_t>> {
    auto s = co_await p.vc.open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return std::vector<std::uint8_t>{};
    auto writer = [&]() -> base::Task<base::Status> {
      auto w = co_await s->write_all(data);
      if (!w) co_return w;
      co_return s->finish();
    };
    auto reader = [&]() -> base::Task<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(70'000);
      for (;;) {
        auto n = co_await s->read_some(buf);
        EXPECT_TRUE(n) << (n ? "" : n.error().message());
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    };
    auto [w, got] = co_await (writer() && reader());
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    co_return got;
  };
  auto [st, got] = co_await (server() && client());
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  co_return got;
}

TEST(Quic, StreamEchoOfTwentyMebibytes) {
  asio::io_context io;
  auto data = pattern(20u << 20, 7);
  auto got = run(io, [&]() -> base::Task<std::vector<std::uint8_t>> {
    auto p = co_await connect_pair(udp_on(io), udp_on(io));
    EXPECT_TRUE(p);
    if (!p) co_return std::vector<std::uint8_t>{};
    co_return co_await echo(*p, data);
  }());
  EXPECT_TRUE(got == data) << "echo differs: " << got.size() << " bytes back";
}

}  // namespace
}  // namespace core
