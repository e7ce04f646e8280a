// Datagrams per second and stream MB/s through our QUIC driver between two endpoints on
// loopback UDP. Prints its figures; the goal for datagrams is at least 60,000 per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/net/transport.hpp"

using namespace std::chrono_literals;
using core::transport::udp;
using base::operator&&;
using base::operator||;

namespace {

struct Pair {
  core::quic::Endpoint host, viewer;
  core::quic::Connection hc, vc;
};

std::shared_ptr<core::transport::DatagramSocket> udp_on(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  core::transport::roomy_buffers(s);
  return std::make_shared<core::transport::UdpDatagrams>(std::move(s));
}

base::Task<Pair> connect_pair(asio::io_context& io) {
  auto ex = co_await asio::this_coro::executor;
  auto hs = udp_on(io), vs = udp_on(io);
  auto host = core::transport::host_endpoint_on(hs, ex);
  auto viewer = core::transport::viewer_endpoint_on(vs, ex);
  auto [h, v] = co_await (core::transport::host_accept(*host) && core::transport::viewer_connect(*viewer, hs->local_endpoint()));
  if (!h || !v) throw std::runtime_error("connect failed");
  co_return Pair{std::move(*host), std::move(*viewer), std::move(*h), std::move(*v)};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

base::Task<void> datagrams(Pair& p, std::size_t count, std::size_t size) {
  std::atomic<std::size_t> received{0};
  auto reader = [&]() -> base::Task<void> {
    for (;;) {
      auto d = co_await p.hc.read_datagram();
      if (!d) co_return;
      ++received;
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  auto writer = [&]() -> base::Task<double> {
    for (std::size_t i = 0; i < count; ++i) co_await p.vc.send_datagram(std::vector<std::uint8_t>(size, 1));
    auto ex = co_await asio::this_coro::executor;
    while (p.vc.datagram_send_buffer_space() < (4u << 20)) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    double sent_s = seconds_since(t0);
    asio::steady_timer t(ex, 200ms);  // stragglers
    co_await t.async_wait(asio::use_awaitable);
    co_return sent_s;
  };
  auto r = co_await (writer() || reader());
  double s = std::get<0>(r);
  std::printf("datagrams of %4zu bytes: %9.0f sent/s, %zu of %zu received (%.1f %%), %.1f MB/s\n", size, count / s,
              received.load(), count, 100.0 * received / count, count * size / s / 1e6);
}

base::Task<void> stream(Pair& p, std::size_t total) {
  auto t0 = std::chrono::steady_clock::now();
  auto writer = [&]() -> base::Task<void> {
    auto s = co_await p.vc.open_bi();
    std::vector<std::uint8_t> chunk(1u << 20, 7);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) (void)co_await s->write_all(chunk);
    (void)s->finish();
    std::vector<std::uint8_t> ack(1);
    (void)co_await s->read_some(ack);
  };
  auto reader = [&]() -> base::Task<void> {
    auto s = co_await p.hc.accept_bi();
    std::vector<std::uint8_t> buf(1u << 20);
    std::size_t got = 0;
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    std::vector<std::uint8_t> ack(1, 1);
    (void)co_await s->write_all(ack);
    (void)s->finish();
    if (got != total) std::printf("stream: only %zu of %zu bytes\n", got, total);
  };
  co_await (writer() && reader());
  double s = seconds_since(t0);
  auto st = p.vc.stats();
  std::printf("stream of %zu MiB: %.1f MB/s (rtt %.3f ms, cwnd %llu bytes)\n", total >> 20, total / s / 1e6,
              std::chrono::duration<double, std::milli>(st.rtt).count(), static_cast<unsigned long long>(st.cwnd));
}

}  // namespace

int main() {
  asio::io_context io;
  std::exception_ptr err;
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        auto p = co_await connect_pair(io);
        co_await datagrams(p, 200'000, 100);
        co_await datagrams(p, 200'000, 1000);
        co_await stream(p, 256u << 20);
      },
      [&](std::exception_ptr e) {
        err = e;
        io.stop();
      });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      std::printf("failed: %s\n", e.what());
      return 1;
    }
  }
  return 0;
}
