// QUIC endpoints on loopback: handshake and ALPN, certificates, the 8 s limits, stream echo,
// datagrams and their outcomes, and the stream echo under loss and reordering.
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <random>
#include <thread>

#include "base/clock.hpp"
#include "core/net/quic_conn.hpp"
#include "core/net/quic_tls.hpp"
#include "core/net/transport.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using transport::udp;
using base::operator&&;
using base::operator||;

// A loopback UDP socket on an ephemeral port.
udp::socket loopback_socket(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  transport::roomy_buffers(s);
  return s;
}

// Runs `task` on a small pool until it finishes; fails the test after `limit`.
template <typename T>
T run(asio::io_context& io, base::Task<T> task, std::chrono::seconds limit = 60s) {
  return tl_test::run_threaded(io, std::move(task), limit);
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

TEST(Quic, ViewerAcceptsExpiredAndMisnamedSelfSignedCertificates) {
  for (auto spec : {quic::CertificateSpec{.dns_name = "elsewhere.example"},
                    quic::CertificateSpec{.not_before_offset_s = -30 * 86400, .not_after_offset_s = -86400}}) {
    asio::io_context io;
    auto ok = run(io, [&]() -> base::Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto hs = udp_on(io);
      auto id = quic::make_self_signed_identity(spec);
      EXPECT_TRUE(id);
      if (!id) co_return false;
      auto host = quic::Endpoint::server(hs, {transport::transport_config(), *id, transport::alpn}, ex);
      auto viewer = transport::viewer_endpoint_on(udp_on(io), ex);
      auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint()));
      EXPECT_TRUE(v) << (v ? "" : v.error().message());
      co_return h && v && v->peer_certificate() == (*id)->certificate_der;
    }());
    EXPECT_TRUE(ok);
  }
}

TEST(Quic, DifferentAlpnFailsOnBothSides) {
  asio::io_context io;
  LogCapture log;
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
  ASSERT_FALSE(h);
  ASSERT_FALSE(v);
  EXPECT_TRUE(transport::is_p2p_failed(h.error())) << h.error().message();
  EXPECT_TRUE(transport::is_p2p_failed(v.error())) << v.error().message();
  bool host_line = false, viewer_line = false;
  for (auto& l : log.lines()) {
    host_line |= l.find("[quic] handshake from 127.0.0.1:") != std::string::npos;
    viewer_line |= l.find("[quic] connect to 127.0.0.1:") != std::string::npos;
  }
  EXPECT_TRUE(host_line);
  EXPECT_TRUE(viewer_line);
}

TEST(Quic, AcceptWithoutClientFailsAfterEightVirtualSeconds) {
  asio::io_context io;
  LogCapture log;
  base::VirtualClock clock;
  auto host = transport::host_endpoint(loopback_socket(io));
  ASSERT_TRUE(host);
  std::optional<base::Result<quic::Connection>> result;
  asio::co_spawn(io, transport::host_accept(*host, clock), [&](std::exception_ptr, base::Result<quic::Connection> r) {
    result = std::move(r);
  });
  // The time limit counts from when the task starts: let it start (however loaded the machine).
  for (int i = 0; i < 500 && clock.sleepers() == 0; ++i) io.run_for(10ms);
  EXPECT_FALSE(result);
  clock.advance(7900ms);
  io.run_for(50ms);
  EXPECT_FALSE(result);
  clock.advance(100ms);
  for (int i = 0; i < 500 && !result; ++i) io.run_for(10ms);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(transport::is_p2p_failed(result->error()));
  EXPECT_EQ(result->error().message(), "p2p_failed");
  bool warned = false;
  for (auto& l : log.lines()) warned |= l.find("[quic] no connection arrived after punching") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(Quic, ConnectToSilentHostFailsAfterEightVirtualSeconds) {
  asio::io_context io;
  LogCapture log;
  base::VirtualClock clock;
  auto silent = loopback_socket(io);  // bound, never answers
  auto viewer = transport::viewer_endpoint(loopback_socket(io));
  ASSERT_TRUE(viewer);
  std::optional<base::Result<quic::Connection>> result;
  asio::co_spawn(io, transport::viewer_connect(*viewer, silent.local_endpoint(), clock),
                 [&](std::exception_ptr, base::Result<quic::Connection> r) { result = std::move(r); });
  for (int i = 0; i < 500 && clock.sleepers() == 0; ++i) io.run_for(10ms);
  clock.advance(7900ms);
  io.run_for(50ms);
  EXPECT_FALSE(result);
  clock.advance(100ms);
  for (int i = 0; i < 500 && !result; ++i) io.run_for(10ms);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(transport::is_p2p_failed(result->error()));
  auto want = fmt::format("[quic] connect to 127.0.0.1:{} timed out after punching", silent.local_endpoint().port());
  bool warned = false;
  for (auto& l : log.lines()) warned |= l.find(want) != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(Quic, ClosingEndpointClosesItsConnectionsAcceptedOrNot) {
  asio::io_context io;
  auto reason = run(io, [&]() -> base::Task<base::Error> {
    auto ex = co_await asio::this_coro::executor;
    auto hs = udp_on(io);
    auto host = transport::host_endpoint_on(hs, ex);
    auto viewer = transport::viewer_endpoint_on(udp_on(io), ex);
    // The viewer's handshake completes although the host never accepts the attempt.
    auto conn = co_await transport::viewer_connect(*viewer, hs->local_endpoint());
    EXPECT_TRUE(conn);
    if (!conn) co_return base::Error("no connection");
    host->close();
    auto again = co_await host->accept();
    EXPECT_FALSE(again);
    co_return co_await conn->closed();
  }());
  EXPECT_EQ(reason.find(quic::quic_category()), make_error_code(quic::Errc::application_closed)) << reason.message();
}

TEST(Quic, KeepAlivesHoldAnIdleConnectionAndSilenceEndsIt) {
  asio::io_context io;
  run(io, [&]() -> base::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = std::make_shared<quic::TransportConfig>();
    cfg->idle_timeout = 1000ms;
    cfg->keep_alive = 150ms;
    auto hs = udp_on(io), vs = udp_on(io);
    auto id = quic::make_self_signed_identity();
    auto host = quic::Endpoint::server(hs, {cfg, *id, transport::alpn}, ex);
    auto viewer = quic::Endpoint::client(vs, {cfg, transport::alpn}, ex);
    auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint()));
    EXPECT_TRUE(h && v);
    if (!h || !v) co_return false;
    asio::steady_timer t(ex, 2500ms);  // several idle time-outs without application data
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(h->close_reason());
    EXPECT_FALSE(v->close_reason());
    vs->close();  // the viewer vanishes without a word
    auto why = co_await h->closed();
    EXPECT_EQ(why.find(quic::quic_category()), make_error_code(quic::Errc::timed_out)) << why.message();
    co_return true;
  }());
}

TEST(Quic, ConnectThatCannotStartIsNotP2pFailed) {
  for (auto to : {udp::endpoint(asio::ip::address_v4::any(), 0), udp::endpoint(asio::ip::make_address("::1"), 4433),
                  udp::endpoint(asio::ip::address_v4::loopback(), 4433)}) {
    asio::io_context io;
    auto viewer = transport::viewer_endpoint(loopback_socket(io));
    ASSERT_TRUE(viewer);
    bool closing = to.port() == 4433 && to.address().is_v4();
    if (closing) viewer->close();
    auto r = run(io, transport::viewer_connect(*viewer, to));
    ASSERT_FALSE(r);
    EXPECT_FALSE(transport::is_p2p_failed(r.error())) << r.error().message();
  }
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

// A UDP socket moves to its endpoint's own thread: the endpoint works although the io_context
// the socket was made on never runs, and the tasks that use it run on yet another one.
TEST(Quic, AnEndpointOnAUdpSocketRunsOnAThreadOfItsOwn) {
  asio::io_context made_on;  // never run
  asio::io_context io;
  auto data = pattern(4u << 20, 11);
  auto got = run(
      io,
      [&]() -> base::Task<std::vector<std::uint8_t>> {
        auto p = co_await connect_pair(udp_on(made_on), udp_on(made_on));
        EXPECT_TRUE(p);
        if (!p) co_return std::vector<std::uint8_t>{};
        co_return co_await echo(*p, data);
      }(),
      20s);
  EXPECT_TRUE(got == data) << "echo differs: " << got.size() << " bytes back";
}

// The bytes a connection keeps until they are acknowledged follow its congestion window, within
// the configured send window.
TEST(Quic, TheSendLimitFollowsTheCongestionWindow) {
  struct Case {
    std::uint64_t send_window, cwnd, limit;
  };
  for (auto c : {Case{32u << 20, 0, 4u << 20}, Case{32u << 20, 300'000, 4u << 20}, Case{32u << 20, 2u << 20, 8u << 20},
                 Case{32u << 20, 10u << 20, 32u << 20}, Case{40'000, 0, 40'000}, Case{40'000, 1u << 20, 40'000}}) {
    quic::TransportConfig cfg;
    cfg.send_window = c.send_window;
    EXPECT_EQ(quic::send_limit(cfg, c.cwnd), c.limit) << c.send_window << " " << c.cwnd;
  }
}

// A datagram tells its index in its first 4 bytes; every other byte follows from it.
std::vector<std::uint8_t> numbered(std::uint32_t i, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
  for (std::size_t k = 0; k < 4 && k < n; ++k) v[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return v;
}

// Sends like the media senders do: keeps the datagram send buffer short instead of filling it.
base::Task<std::size_t> send_numbered(quic::Connection c, std::uint32_t count, std::size_t size) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t sent = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    while (c.datagram_send_buffer_space() + 256 * 1024 < (4u << 20) && !c.close_reason()) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (co_await c.send_datagram(numbered(i, size)) == quic::DatagramOutcome::sent) ++sent;
  }
  co_return sent;
}

// Counts intact datagrams until the connection closes or the task is cancelled.
base::Task<void> receive_numbered(quic::Connection c, std::size_t size, std::atomic<std::size_t>& good) {
  for (;;) {
    auto d = co_await c.read_datagram();
    if (!d) co_return;
    if (d->size() != size) continue;
    std::uint32_t i = 0;
    for (std::size_t k = 0; k < 4; ++k) i |= static_cast<std::uint32_t>((*d)[k]) << (8 * k);
    if (*d == numbered(i, size)) ++good;
  }
}

// A socket that is "full" for every fourth send and becomes writable again a moment later,
// as a busy UDP socket is.
class ChokingSocket final : public transport::DatagramSocket {
public:
  explicit ChokingSocket(std::shared_ptr<transport::DatagramSocket> inner) : inner_(std::move(inner)) {}
  std::error_code try_send(const transport::Transmit& t) override {
    if (++calls_ % 4 == 0) {
      ++refused_;
      return std::make_error_code(std::errc::operation_would_block);
    }
    return inner_->try_send(t);
  }
  base::Task<void> writable() override {
    asio::steady_timer t(co_await asio::this_coro::executor, 200us);
    co_await t.async_wait(asio::use_awaitable);
  }
  base::Task<base::Result<std::size_t>> receive(std::span<transport::RecvSlot> slots) override {
    return inner_->receive(slots);
  }
  udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
  void close() override { inner_->close(); }
  std::atomic<std::size_t> refused_{0};

private:
  std::shared_ptr<transport::DatagramSocket> inner_;
  std::atomic<std::size_t> calls_{0};
};

TEST(Quic, StreamEchoWhenTheSocketIsOftenFull) {
  asio::io_context io;
  auto hs = std::make_shared<ChokingSocket>(udp_on(io));
  auto vs = std::make_shared<ChokingSocket>(udp_on(io));
  auto data = pattern(4u << 20, 9);
  auto got = run(io, [&]() -> base::Task<std::vector<std::uint8_t>> {
    auto p = co_await connect_pair(hs, vs);
    EXPECT_TRUE(p);
    if (!p) co_return std::vector<std::uint8_t>{};
    co_return co_await echo(*p, data);
  }(), 120s);
  EXPECT_TRUE(got == data) << "echo differs: " << got.size() << " bytes back";
  EXPECT_GT(hs->refused_.load(), 0u);
  EXPECT_GT(vs->refused_.load(), 0u);
}

TEST(Quic, DatagramOutcomesWhenPeerTakesNoneOrSenderHasNone) {
  struct Row {
    std::size_t host_receive_buffer, viewer_send_buffer;
    quic::DatagramOutcome want;
    bool has_limit;
  };
  for (auto row : {Row{0, 4u << 20, quic::DatagramOutcome::unsupported_by_peer, false},
                   Row{8u << 20, 0, quic::DatagramOutcome::disabled, false},
                   Row{8u << 20, 4u << 20, quic::DatagramOutcome::sent, true}}) {
    asio::io_context io;
    run(io, [&]() -> base::Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto hs = udp_on(io), vs = udp_on(io);
      auto hcfg = std::make_shared<quic::TransportConfig>();
      hcfg->datagram_receive_buffer = row.host_receive_buffer;
      auto vcfg = std::make_shared<quic::TransportConfig>();
      vcfg->datagram_send_buffer = row.viewer_send_buffer;
      auto id = quic::make_self_signed_identity();
      auto host = quic::Endpoint::server(hs, {hcfg, *id, transport::alpn}, ex);
      auto viewer = quic::Endpoint::client(vs, {vcfg, transport::alpn}, ex);
      auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint()));
      EXPECT_TRUE(h && v);
      if (!h || !v) co_return false;
      EXPECT_EQ(v->max_datagram_size().has_value(), row.has_limit);
      auto out = co_await v->send_datagram(std::vector<std::uint8_t>(100, 1));
      EXPECT_EQ(out, row.want);
      co_return true;
    }());
  }
}

TEST(Quic, StreamsResumeAfterTheConnectionWindowFillsUp) {
  // Three streams of 14 MiB against a 32 MiB connection window that the host drains only
  // after a pause: the viewer stalls on connection credit and must go on when it returns.
  asio::io_context io;
  constexpr std::size_t each = 14u << 20;
  auto sums = run(io, [&]() -> base::Task<std::vector<std::size_t>> {
    auto p = co_await connect_pair(udp_on(io), udp_on(io));
    EXPECT_TRUE(p);
    if (!p) co_return std::vector<std::size_t>{};
    auto ex = co_await asio::this_coro::executor;
    auto send = [&](int k) -> base::Task<void> {
      auto s = co_await p->vc.open_bi();
      auto w = co_await s->write_all(pattern(each, static_cast<std::uint64_t>(k)));
      EXPECT_TRUE(w);
      (void)s->finish();
      std::vector<std::uint8_t> one(1);
      (void)co_await s->read_some(one);
    };
    auto receive = [&]() -> base::Task<std::vector<std::size_t>> {
      std::vector<quic::Stream> streams;
      for (int k = 0; k < 3; ++k) {
        auto s = co_await p->hc.accept_bi();
        EXPECT_TRUE(s);
        if (!s) co_return std::vector<std::size_t>{};
        streams.push_back(std::move(*s));
      }
      asio::steady_timer t(ex, 500ms);
      co_await t.async_wait(asio::use_awaitable);
      std::vector<std::size_t> got(3);
      std::vector<std::uint8_t> buf(1u << 20);
      for (bool more = true; more;) {
        more = false;
        for (int k = 0; k < 3; ++k) {
          auto n = streams[k].try_read(buf);
          if (!n) {
            more = true;
            continue;
          }
          if (*n && **n > 0) {
            got[k] += **n;
            more = true;
          }
        }
        if (more) {
          asio::steady_timer w(ex, 1ms);
          co_await w.async_wait(asio::use_awaitable);
        }
      }
      for (auto& s : streams) (void)co_await s.write_all(std::vector<std::uint8_t>(1, 1));
      co_return got;
    };
    auto got = co_await (send(0) && send(1) && send(2) && receive());
    co_return got;
  }(), 120s);
  EXPECT_EQ(sums, std::vector<std::size_t>(3, each));
}

TEST(Quic, StreamsBlockedOnConnectionCreditGoOnWhenTheReaderGivesItBack) {
  // The host's connection window is a small part of what the viewer queues on three streams,
  // and of each stream's own window. The viewer queues and finishes everything before the host
  // reads a byte, so its streams run out of connection credit after their last write, with
  // stream credit to spare: only the credit the host gives back as it reads can move them.
  asio::io_context io;
  constexpr int streams = 3;
  constexpr std::size_t each = 1u << 20;
  auto got = run(io, [&]() -> base::Task<std::vector<std::vector<std::uint8_t>>> {
    std::vector<std::vector<std::uint8_t>> arrived(streams);
    auto ex = co_await asio::this_coro::executor;
    auto hs = udp_on(io), vs = udp_on(io);
    auto hcfg = std::make_shared<quic::TransportConfig>();
    hcfg->receive_window = 128u << 10;
    auto id = quic::make_self_signed_identity();
    auto host = quic::Endpoint::server(hs, {hcfg, *id, transport::alpn}, ex);
    auto viewer = quic::Endpoint::client(vs, {std::make_shared<quic::TransportConfig>(), transport::alpn}, ex);
    auto connecting = transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint());
    auto [h, v] = co_await std::move(connecting);
    EXPECT_TRUE(h && v);
    if (!h || !v) co_return arrived;
    std::vector<quic::Stream> sent;  // kept open until the host has read everything
    for (int k = 0; k < streams; ++k) {
      auto s = co_await v->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return arrived;
      auto data = pattern(each, static_cast<std::uint64_t>(k));
      auto writing = s->write_all(data);
      auto w = co_await std::move(writing);
      EXPECT_TRUE(w) << (w ? "" : w.error().message());
      EXPECT_TRUE(s->finish());
      sent.push_back(std::move(*s));
    }
    // Each stream is read in small pieces by a task of its own, in the order the host took
    // them; the stream's ID tells which one it is (the viewer's streams are 0, 4, 8).
    auto drain = [&]() -> base::Task<void> {
      auto s = co_await h->accept_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto& out = arrived.at(static_cast<std::size_t>(s->id() / 4));
      std::vector<std::uint8_t> buf(16 * 1024);
      for (;;) {
        auto n = co_await s->read_some(buf);
        EXPECT_TRUE(n) << (n ? "" : n.error().message());
        if (!n || *n == 0) co_return;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    auto all = drain() && drain() && drain();
    co_await std::move(all);
    co_return arrived;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(streams));
  for (int k = 0; k < streams; ++k) {
    auto want = pattern(each, static_cast<std::uint64_t>(k));
    EXPECT_TRUE(got[k] == want) << "stream " << k << ": " << got[k].size() << " bytes read";
  }
}

TEST(Quic, AWriterWaitingForTheSendWindowGoesOnAsThePeerAcknowledges) {
  // One way only, so that nothing but the acknowledgements of what the viewer sent can end its
  // writer's waits: send windows of less than one of the writer's chunks, of a few, and of a size
  // that is no multiple of them.
  for (std::uint64_t window : {std::uint64_t{40'000}, std::uint64_t{256} << 10, std::uint64_t{1'000'003}}) {
    SCOPED_TRACE(window);
    asio::io_context io;
    auto data = pattern(4u << 20, window);
    auto got = run(io, [&]() -> base::Task<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> arrived;
      auto ex = co_await asio::this_coro::executor;
      auto hs = udp_on(io), vs = udp_on(io);
      auto vcfg = std::make_shared<quic::TransportConfig>();
      vcfg->send_window = window;
      auto id = quic::make_self_signed_identity();
      auto host = quic::Endpoint::server(hs, {std::make_shared<quic::TransportConfig>(), *id, transport::alpn}, ex);
      auto viewer = quic::Endpoint::client(vs, {vcfg, transport::alpn}, ex);
      auto connecting = transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint());
      auto [h, v] = co_await std::move(connecting);
      EXPECT_TRUE(h && v);
      if (!h || !v) co_return arrived;
      auto writer = [&]() -> base::Task<void> {
        auto s = co_await v->open_bi();
        EXPECT_TRUE(s);
        if (!s) co_return;
        auto writing = s->write_all(data);
        auto w = co_await std::move(writing);
        EXPECT_TRUE(w) << (w ? "" : w.error().message());
        EXPECT_TRUE(s->finish());
        std::vector<std::uint8_t> one(1);
        (void)co_await s->read_some(one);  // keeps the stream until the host has read it all
      };
      auto reader = [&]() -> base::Task<void> {
        auto s = co_await h->accept_bi();
        EXPECT_TRUE(s);
        if (!s) co_return;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = co_await s->read_some(buf);
          EXPECT_TRUE(n) << (n ? "" : n.error().message());
          if (!n || *n == 0) break;
          arrived.insert(arrived.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::vector<std::uint8_t> one(1, 1);
        auto done = s->write_all(one);
        (void)co_await std::move(done);
      };
      auto both = writer() && reader();
      co_await std::move(both);
      co_return arrived;
    }());
    EXPECT_TRUE(got == data) << got.size() << " bytes read";
  }
}

TEST(Quic, CancelledReadsLoseNoData) {
  asio::io_context io;
  auto data = pattern(1u << 20, 5);
  auto got = run(io, [&]() -> base::Task<std::vector<std::uint8_t>> {
    auto p = co_await connect_pair(udp_on(io), udp_on(io));
    EXPECT_TRUE(p);
    if (!p) co_return std::vector<std::uint8_t>{};
    auto ex = co_await asio::this_coro::executor;
    // The writer holds back after its first chunk until the reader has seen a wait lose
    // against its timer, so at least one cancelled wait happens however the machine runs.
    asio::steady_timer go(ex, asio::steady_timer::time_point::max());
    auto writer = [&]() -> base::Task<void> {
      auto s = co_await p->vc.open_bi();
      for (std::size_t off = 0; off < data.size(); off += 64 * 1024) {
        (void)co_await s->write_all(std::span(data).subspan(off, 64 * 1024));
        if (off == 0) {
          auto [held] = co_await go.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)held;
        }
        asio::steady_timer t(ex, 2ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      (void)s->finish();
      std::vector<std::uint8_t> one(1);
      (void)co_await s->read_some(one);  // keeps the stream until the reader is done
    };
    auto reader = [&]() -> base::Task<std::vector<std::uint8_t>> {
      auto s = co_await p->hc.accept_bi();
      std::vector<std::uint8_t> out, buf(10'000);
      int cancelled = 0;
      for (;;) {
        // The wait loses the race against a short timer again and again and is cancelled.
        auto n = s->try_read(buf);
        if (!n) {
          asio::steady_timer t(ex, 300us);
          auto r = co_await (s->readable() || t.async_wait(asio::use_awaitable));
          if (r.index() == 1 && cancelled++ == 0) go.cancel();
          continue;
        }
        if (!*n || **n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      }
      EXPECT_GT(cancelled, 0);
      (void)co_await s->write_all(std::vector<std::uint8_t>(1, 1));
      co_return out;
    };
    auto out = co_await (writer() && reader());
    co_return out;
  }());
  EXPECT_TRUE(got == data) << got.size() << " bytes read";
}

// A goodbye written just before the connection is closed still reaches the peer, which reads
// it after the close.
TEST(Quic, AMessageWrittenJustBeforeClosingStillArrives) {
  asio::io_context io;
  auto got = run(io, [&]() -> base::Task<std::string> {
    auto p = co_await connect_pair(udp_on(io), udp_on(io));
    EXPECT_TRUE(p);
    if (!p) co_return std::string{};
    auto s = co_await p->vc.open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return std::string{};
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'}, bye{'b', 'y', 'e'};
    (void)co_await s->write_all(hello);
    auto h = co_await p->hc.accept_bi();
    EXPECT_TRUE(h);
    if (!h) co_return std::string{};
    std::vector<std::uint8_t> first(hello.size());
    EXPECT_TRUE(co_await h->read_exact(first));
    (void)co_await s->write_all(bye);
    p->vc.close(0, "done");
    (void)co_await p->hc.closed();
    std::string out;
    std::vector<std::uint8_t> buf(16);
    for (;;) {
      auto n = co_await h->read_some(buf);
      if (!n || *n == 0) break;
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
  }());
  EXPECT_EQ(got, "bye");
}

TEST(Quic, TenThousandDatagramsEachWay) {
  asio::io_context io;
  constexpr std::uint32_t n = 10'000;
  std::atomic<std::size_t> at_viewer{0}, at_host{0};
  std::uint64_t dropped_at_viewer = 0, dropped_at_host = 0;  // in front of a reader that fell behind
  auto [sent_h, sent_v] = run(io, [&]() -> base::Task<std::pair<std::size_t, std::size_t>> {
    auto p = co_await connect_pair(udp_on(io), udp_on(io));
    EXPECT_TRUE(p);
    if (!p) co_return std::pair<std::size_t, std::size_t>{};
    auto senders = [&]() -> base::Task<std::pair<std::size_t, std::size_t>> {
      auto [h, v] = co_await (send_numbered(p->hc, n, 1000) && send_numbered(p->vc, n, 1000));
      // Give the last ones time to arrive.
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 300 && (at_viewer < n || at_host < n); ++i) {
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return std::pair{h, v};
    };
    auto r = co_await (senders() || (receive_numbered(p->vc, 1000, at_viewer) && receive_numbered(p->hc, 1000, at_host)));
    dropped_at_viewer = p->vc.stats().datagrams_dropped_in;
    dropped_at_host = p->hc.stats().datagrams_dropped_in;
    co_return std::get<0>(r);
  }());
  EXPECT_EQ(sent_h, n);
  EXPECT_EQ(sent_v, n);
  // Datagrams are unreliable: allow a few losses on a loaded machine. Those a slow reader left
  // behind (a sanitizer build's reader is slow) are counted, not lost.
  EXPECT_GE(at_viewer.load() + dropped_at_viewer, n * 98 / 100);
  EXPECT_GE(at_host.load() + dropped_at_host, n * 98 / 100);
}

TEST(Quic, DatagramLimitsBufferSpaceAndStatistics) {
  asio::io_context io;
  run(io, [&]() -> base::Task<bool> {
    auto p = co_await connect_pair(udp_on(io), udp_on(io));
    EXPECT_TRUE(p);
    if (!p) co_return false;
    auto ex = co_await asio::this_coro::executor;
    // Packets start at 1200 bytes; path-MTU discovery then raises the limit, as loopback takes
    // the largest packets we send. The limit is taken once it has stayed put for a while.
    auto max = p->vc.max_datagram_size();
    for (int i = 0, same = 0; i < 1000 && same < 20; ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
      auto now = p->vc.max_datagram_size();
      same = now == max ? same + 1 : 0;
      max = now;
    }
    EXPECT_TRUE(max);
    if (!max) co_return false;
    EXPECT_GE(*max, 1300u);  // more than 1200-byte packets hold

    // Exactly the limit goes out and arrives whole; one byte more is refused.
    auto exact = co_await p->vc.send_datagram(std::vector<std::uint8_t>(*max, 0x5a));
    EXPECT_EQ(exact, quic::DatagramOutcome::sent);
    auto got = co_await p->hc.read_datagram();
    EXPECT_TRUE(got);
    EXPECT_EQ(got ? got->size() : 0u, *max);
    auto over = co_await p->vc.send_datagram(std::vector<std::uint8_t>(*max + 1, 0x5a));
    EXPECT_EQ(over, quic::DatagramOutcome::too_large);

    // Free space shrinks while a burst is queued and comes back once it has left. A datagram's
    // bytes come back when the round that sent it ends, which may be after the peer read it.
    constexpr std::size_t full = 4u << 20;
    auto all_free = [&]() -> base::Task<std::size_t> {
      for (int i = 0; i < 1000 && p->vc.datagram_send_buffer_space() < full; ++i) {
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return p->vc.datagram_send_buffer_space();
    };
    EXPECT_EQ(co_await all_free(), full);
    for (int i = 0; i < 3000; ++i) co_await p->vc.send_datagram(std::vector<std::uint8_t>(1000, 1));
    auto during = p->vc.datagram_send_buffer_space();
    EXPECT_LT(during, full);
    EXPECT_EQ(co_await all_free(), full);

    auto st = p->vc.stats();
    EXPECT_GT(st.rtt.count(), 0);
    EXPECT_LT(st.rtt, 333ms);  // measured, no longer the initial estimate
    EXPECT_GT(st.cwnd, 0u);

    // After closing: no limit, sends report the lost connection, the reason is kept.
    p->vc.close(0, "bye");
    EXPECT_FALSE(p->vc.max_datagram_size());
    auto after = co_await p->vc.send_datagram(std::vector<std::uint8_t>(3, 1));
    EXPECT_EQ(after, quic::DatagramOutcome::connection_lost);
    EXPECT_TRUE(p->vc.close_reason());
    auto peer_reason = co_await p->hc.closed();
    EXPECT_EQ(peer_reason.find(quic::quic_category()), make_error_code(quic::Errc::application_closed))
        << peer_reason.message();
    co_return true;
  }());
}

TEST(Quic, StrayPunchPacketsAreIgnored) {
  asio::io_context io;
  udp::socket stray(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  run(io, [&]() -> base::Task<bool> {
    auto hs = udp_on(io), vs = udp_on(io);
    std::vector<std::uint8_t> punch(22, 0x42);
    auto spray = [&] {
      for (auto& to : {hs->local_endpoint(), vs->local_endpoint()})
        for (std::uint8_t first : {0x00, 0x40, 0xc0, 0xff}) {
          punch[0] = first;
          stray.send_to(asio::buffer(punch), to);
        }
    };
    spray();
    auto p = co_await connect_pair(hs, vs);
    EXPECT_TRUE(p);
    if (!p) co_return false;
    spray();
    auto got = co_await echo(*p, pattern(100'000, 3));
    EXPECT_EQ(got, pattern(100'000, 3));
    EXPECT_FALSE(p->hc.close_reason());
    co_return true;
  }());
}

// Connects with no 8 s limit: over a lossy socket, lost handshake packets wait for their probe
// time-outs.
base::Task<std::optional<Pair>> connect_patiently(std::shared_ptr<transport::DatagramSocket> hs,
                                                  std::shared_ptr<transport::DatagramSocket> vs) {
  auto ex = co_await asio::this_coro::executor;
  auto host = transport::host_endpoint_on(hs, ex);
  auto viewer = transport::viewer_endpoint_on(vs, ex);
  auto connecting = viewer->connect(hs->local_endpoint(), transport::server_name);
  EXPECT_TRUE(connecting);
  auto incoming = co_await host->accept();
  EXPECT_TRUE(incoming);
  if (!connecting || !incoming) co_return std::nullopt;
  auto [h, v] = co_await (incoming->established() && connecting->established());
  EXPECT_TRUE(h && v);
  if (!h || !v) co_return std::nullopt;
  co_return Pair{std::move(*host), std::move(*viewer), std::move(*h), std::move(*v)};
}

TEST(Quic, StreamEchoSurvivesLossAndReordering) {
  asio::io_context io;
  auto data = pattern(4u << 20, 11);
  transport::Impairment how{.loss = 0.10, .duplicate = 0.02, .reorder = 0.10, .delay = 1ms, .reorder_by = 4ms, .seed = 42};
  auto hs = std::make_shared<transport::ImpairedSocket>(udp_on(io), how, io.get_executor());
  how.seed = 43;
  auto vs = std::make_shared<transport::ImpairedSocket>(udp_on(io), how, io.get_executor());
  auto got = run(io, [&]() -> base::Task<std::vector<std::uint8_t>> {
    auto p = co_await connect_patiently(hs, vs);
    if (!p) co_return std::vector<std::uint8_t>{};
    co_return co_await echo(*p, data);
  }(), 150s);
  EXPECT_TRUE(got == data) << "echo differs: " << got.size() << " bytes back";
  auto c = hs->counts();
  EXPECT_GT(c.dropped, 0u);
  EXPECT_GT(c.reordered, 0u);
}

// Sends bursts for eight seconds over sockets that drop a fifth of what they send: 1000-byte
// datagrams, or (`fill`) each as large as the connection takes at that moment.
void datagrams_keep_flowing_through_heavy_loss(bool fill) {
  asio::io_context io;
  constexpr auto run_for = 8s;
  constexpr std::uint32_t burst = 4;  // every 33 ms: about 1 Mbit/s, a small picture
  auto hs = std::make_shared<transport::ImpairedSocket>(udp_on(io), transport::Impairment{.loss = 0.2, .seed = 7},
                                                        io.get_executor());
  auto vs = std::make_shared<transport::ImpairedSocket>(udp_on(io), transport::Impairment{.loss = 0.2, .seed = 8},
                                                        io.get_executor());
  std::atomic<std::size_t> received{0};
  std::atomic<std::uint32_t> newest{0};
  struct Sent {
    std::uint32_t count = 0, last_second_start = 0;
  };
  auto sent = run(io, [&]() -> base::Task<Sent> {
    auto p = co_await connect_patiently(hs, vs);
    if (!p) co_return Sent{};
    auto ex = co_await asio::this_coro::executor;
    auto hstream = co_await p->hc.open_bi();
    EXPECT_TRUE(hstream);
    if (!hstream) co_return Sent{};
    const std::array<std::uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(co_await hstream->write_all(hello));

    auto sender = [&]() -> base::Task<Sent> {
      Sent s;
      const auto start = std::chrono::steady_clock::now();
      asio::steady_timer tick(ex);
      for (auto at = start; at - start < run_for; at += 33ms) {
        if (at - start >= run_for - 1s && s.last_second_start == 0) s.last_second_start = s.count;
        for (std::uint32_t i = 0; i < burst; ++i) {
          // Like the media senders: what the queue has no room for is dropped, not waited for.
          if (p->hc.datagram_send_buffer_space() < 256 * 1024) continue;
          const std::size_t size = fill ? p->hc.max_datagram_size().value_or(1000) : 1000;
          if (co_await p->hc.send_datagram(numbered(s.count, size)) == quic::DatagramOutcome::sent) ++s.count;
        }
        tick.expires_at(at + 33ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      // Time for the last ones to arrive.
      for (int i = 0; i < 100 && newest + 1 < s.count; ++i) {
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return s;
    };
    auto receiver = [&]() -> base::Task<void> {
      for (;;) {
        auto d = co_await p->vc.read_datagram();
        if (!d) co_return;
        if (d->size() < 4) continue;
        std::uint32_t i = 0;
        for (std::size_t k = 0; k < 4; ++k) i |= static_cast<std::uint32_t>((*d)[k]) << (8 * k);
        if (*d != numbered(i, d->size())) continue;
        ++received;
        if (i > newest) newest = i;
      }
    };
    auto acknowledger = [&]() -> base::Task<void> {
      auto vstream = co_await p->vc.accept_bi();
      EXPECT_TRUE(vstream);
      if (!vstream) co_return;
      std::array<std::uint8_t, 5> got{};
      auto n = co_await vstream->read_some(got);
      EXPECT_TRUE(n);
      asio::steady_timer t(ex);
      for (std::uint64_t k = 0;; ++k) {
        t.expires_after(33ms);
        co_await t.async_wait(asio::use_awaitable);
        std::array<std::uint8_t, 8> ack{};
        std::memcpy(ack.data(), &k, sizeof k);
        if (!co_await vstream->write_all(ack)) co_return;
      }
    };
    auto drain = [&]() -> base::Task<void> {
      std::array<std::uint8_t, 4096> buf{};
      for (;;) {
        auto n = co_await hstream->read_some(buf);
        if (!n || *n == 0) co_return;
      }
    };
    auto r = co_await (sender() || receiver() || acknowledger() || drain());
    co_return std::get<0>(r);
  }(), 60s);
  EXPECT_GT(sent.count, 500u);
  EXPECT_GT(hs->counts().dropped, 0u);
  EXPECT_GE(received.load(), sent.count / 2);
  // Datagrams of the run's last second arrived: the sender did not stall on the way.
  EXPECT_GE(newest.load(), sent.last_second_start) << received.load() << " of " << sent.count << " arrived";
}

// Every datagram packet starts with an empty STREAM frame, so that its loss arms the probe
// time-out (see below). The room kept for it must hold the frame at every offset a stream can
// reach: once 2^30 bytes had gone over the session stream, the offset took 8 bytes instead of 4,
// datagrams that filled their packet went out without the frame, and at 20 % loss the connection
// stopped sending for good. Sized here through the function the write path uses, at each step of
// the offset's encoding up to the largest offset.
TEST(Quic, DatagramPacketsKeepRoomForTheProbeFrameAtEveryStreamOffset) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  const std::uint64_t offsets[] = {0, 1, 63, 64, 16383, 16384, gib - 1, gib, gib * 1040 / 1024, quic::max_stream_offset};
  // The session stream is the first one either side opens; a transfer's stream may come later.
  const std::int64_t streams[] = {0, 1, 4, 63, 64, quic::probe_stream_ids - 1};
  for (const auto sid : streams) {
    for (const auto offset : offsets)
      EXPECT_LE(quic::probe_frame_size(sid, offset), quic::probe_frame_room) << "stream " << sid << " at " << offset;
  }
  // The encoding's own sizes: type, ID, offset and length.
  EXPECT_EQ(quic::probe_frame_size(0, 0), 3u);
  EXPECT_EQ(quic::probe_frame_size(0, gib - 1), 7u);
  EXPECT_EQ(quic::probe_frame_size(0, gib), 11u);
  EXPECT_EQ(quic::probe_frame_size(quic::probe_stream_ids - 1, quic::max_stream_offset), 12u);
}

// The host sends small bursts of datagrams, as the video sender does for small pictures (or
// datagrams that fill their packets, as it does for large ones), while the viewer writes small
// acknowledgements on a stream; both sockets drop a fifth of what they send. When the packets in
// flight held datagrams only and were all lost, the sender kept a full congestion window with
// nothing left to time out, and never sent again.
TEST(Quic, DatagramsKeepFlowingThroughHeavyLoss) {
  for (const bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "datagrams that fill their packets" : "1000-byte datagrams");
    datagrams_keep_flowing_through_heavy_loss(fill);
  }
}

// Counts the waiting tasks whose frames still exist.
struct Live {
  explicit Live(std::atomic<int>& count) : n(count) { ++n; }
  ~Live() { --n; }
  std::atomic<int>& n;
};

// A UDP socket that can be made to refuse every send as full, and to stay full. Counts the
// waits for it to take packets and the receives under way.
class FillableSocket final : public transport::DatagramSocket {
public:
  explicit FillableSocket(std::shared_ptr<transport::DatagramSocket> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> full{false};
  std::atomic<int> writable_waits{0}, receives{0};

  std::error_code try_send(const transport::Transmit& t) override {
    return full ? std::make_error_code(std::errc::operation_would_block) : inner_->try_send(t);
  }
  base::Task<void> writable() override {
    Live l(writable_waits);
    if (!full) co_return co_await inner_->writable();
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  base::Task<base::Result<std::size_t>> receive(std::span<transport::RecvSlot> slots) override {
    Live l(receives);
    co_return co_await inner_->receive(slots);
  }
  [[nodiscard]] udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
  void close() override { inner_->close(); }

private:
  std::shared_ptr<transport::DatagramSocket> inner_;
};

// Waits until `n` is `want`, for at most five seconds.
base::Task<void> until_equal(const std::atomic<int>& n, int want) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 5000 && n != want; ++i) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Quic, ClosingEndsTheTasksOfTheConnectionAndTheEndpoint) {
  // The wait for a full socket ends when its connection closes, the receive loop when its
  // endpoint closes, although the socket stays full and open.
  asio::io_context io;
  auto vs = std::make_shared<FillableSocket>(udp_on(io));
  run(io, [&]() -> base::Task<bool> {
    auto p = co_await connect_pair(udp_on(io), vs);
    EXPECT_TRUE(p);
    if (!p) co_return false;
    vs->full = true;
    auto s = co_await p->vc.open_bi();
    EXPECT_TRUE(s && co_await s->write_all(std::vector<std::uint8_t>(10'000, 1)));
    co_await until_equal(vs->writable_waits, 1);
    EXPECT_EQ(vs->writable_waits.load(), 1);
    p->vc.close();
    co_await until_equal(vs->writable_waits, 0);
    EXPECT_EQ(vs->writable_waits.load(), 0);
    co_await until_equal(vs->receives, 1);  // the receive loop waits for packets
    EXPECT_EQ(vs->receives.load(), 1);
    p->viewer.close();
    co_await until_equal(vs->receives, 0);
    EXPECT_EQ(vs->receives.load(), 0);
    co_return true;
  }());
}

// Each of these holds what it waits on; none of the waits can end while the viewer's socket is
// full and the host hears nothing.
base::Task<void> waits_to_accept(quic::Endpoint e, std::atomic<int>& live) {
  Live l(live);
  (void)co_await e.accept();
}
base::Task<void> waits_to_connect([[maybe_unused]] quic::Endpoint e, quic::Connecting c, std::atomic<int>& live) {
  Live l(live);
  (void)co_await c.established();
}
base::Task<void> waits_for_stream(quic::Connection c, std::atomic<int>& live) {
  Live l(live);
  (void)co_await c.accept_bi();
}
base::Task<void> waits_to_open_stream(quic::Connection c, std::atomic<int>& live) {
  Live l(live);
  (void)co_await c.open_bi();
}
base::Task<void> waits_for_datagram(quic::Connection c, std::atomic<int>& live) {
  Live l(live);
  (void)co_await c.read_datagram();
}
base::Task<void> waits_for_close(quic::Connection c, std::atomic<int>& live) {
  Live l(live);
  (void)co_await c.closed();
}
base::Task<void> waits_to_send_datagrams(quic::Connection c, std::atomic<int>& live) {
  Live l(live);
  while (co_await c.send_datagram(std::vector<std::uint8_t>(1000, 3)) == quic::DatagramOutcome::sent) {
  }
}
base::Task<void> waits_to_read(quic::Stream s, std::atomic<int>& live) {
  Live l(live);
  std::vector<std::uint8_t> buf(100);
  (void)co_await s.read_some(buf);
}
base::Task<void> waits_to_write(quic::Stream s, std::atomic<int>& live) {
  Live l(live);
  (void)co_await s.write_all(std::vector<std::uint8_t>(1u << 20, 5));
}

TEST(Quic, DestroyingTheIoContextFreesEveryWaitingTask) {
  // Every kind of wait of the QUIC layer, each in a task that owns the endpoint, connection or
  // stream it waits on, and the layer's own tasks (receive loops, timers, the wait for the full
  // socket). Destroying the io_context must destroy them all, and with them every endpoint,
  // connection and socket (the sanitizer build reports anything left behind).
  auto io = std::make_unique<asio::io_context>();
  auto hcfg = std::make_shared<quic::TransportConfig>();
  hcfg->max_concurrent_bidi_streams = 1;
  auto vcfg = std::make_shared<quic::TransportConfig>();
  vcfg->send_window = 256u << 10;
  vcfg->datagram_send_buffer = 64u << 10;
  auto hs = udp_on(*io);
  auto vs = std::make_shared<FillableSocket>(udp_on(*io));
  struct Setup {
    quic::Endpoint host, viewer;
    quic::Connection hc, vc;
    quic::Stream hstream, vstream;
  };
  auto setup = run(*io, [&]() -> base::Task<std::optional<Setup>> {
    auto ex = co_await asio::this_coro::executor;
    auto id = quic::make_self_signed_identity();
    auto host = quic::Endpoint::server(hs, {hcfg, *id, transport::alpn}, ex);
    auto viewer = quic::Endpoint::client(vs, {vcfg, transport::alpn}, ex);
    auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint()));
    EXPECT_TRUE(h && v);
    if (!h || !v) co_return std::nullopt;
    // The only stream the host allows: one byte crosses it.
    auto vstream = co_await v->open_bi();
    EXPECT_TRUE(vstream && co_await vstream->write_all(std::vector<std::uint8_t>(1, 1)));
    auto hstream = co_await h->accept_bi();
    std::vector<std::uint8_t> one(1);
    EXPECT_TRUE(hstream && co_await hstream->read_exact(one));
    if (!vstream || !hstream) co_return std::nullopt;
    co_return Setup{std::move(*host), std::move(*viewer), std::move(*h), std::move(*v), std::move(*hstream),
                    std::move(*vstream)};
  }());
  ASSERT_TRUE(setup);
  vs->full = true;
  auto connecting = setup->viewer.connect(hs->local_endpoint(), transport::server_name);
  ASSERT_TRUE(connecting);

  std::atomic<int> live{0};
  auto spawn = [&](base::Task<void> t) { asio::co_spawn(*io, std::move(t), asio::detached); };
  spawn(waits_to_accept(std::move(setup->host), live));
  spawn(waits_to_connect(std::move(setup->viewer), std::move(*connecting), live));
  for (auto* c : {&setup->hc, &setup->vc}) {
    spawn(waits_for_datagram(*c, live));
    spawn(waits_for_close(*c, live));
  }
  spawn(waits_for_stream(setup->hc, live));
  spawn(waits_to_open_stream(setup->vc, live));
  spawn(waits_to_send_datagrams(setup->vc, live));
  spawn(waits_to_read(std::move(setup->hstream), live));
  spawn(waits_to_write(std::move(setup->vstream), live));
  setup.reset();
  hs.reset();
  vs.reset();
  io->run_for(300ms);
  EXPECT_EQ(live.load(), 11) << "a wait ended although nothing could end it";
  io.reset();
  EXPECT_EQ(live.load(), 0);
}

// Received datagrams that find the receive buffer full are dropped in front of the reader; the
// statistics count each one, so that every datagram the sender had acknowledged is either read
// or counted.
TEST(Quic, DatagramsDroppedInFrontOfASlowReaderAreCounted) {
  asio::io_context io;
  run(io, [&]() -> base::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto hs = udp_on(io), vs = udp_on(io);
    auto hcfg = std::make_shared<quic::TransportConfig>();
    hcfg->datagram_receive_buffer = 20'000;  // twenty of the datagrams below
    auto id = quic::make_self_signed_identity();
    auto host = quic::Endpoint::server(hs, {hcfg, *id, transport::alpn}, ex);
    auto viewer = quic::Endpoint::client(vs, {std::make_shared<quic::TransportConfig>(), transport::alpn}, ex);
    auto [h, v] = co_await (transport::host_accept(*host) && transport::viewer_connect(*viewer, hs->local_endpoint()));
    EXPECT_TRUE(h && v);
    if (!h || !v) co_return false;
    constexpr std::uint32_t sent = 300;
    for (std::uint32_t i = 0; i < sent; ++i) {
      auto out = co_await v->send_datagram(numbered(i, 1000));
      EXPECT_EQ(out, quic::DatagramOutcome::sent);
    }
    // All acknowledged: nothing left in flight or queued.
    for (int i = 0; i < 500 && (v->datagram_send_buffer_space() < (4u << 20) || v->stats().bytes_in_flight > 0); ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto quiet = [&]() -> base::Task<void> {
      asio::steady_timer t(ex, 200ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    std::uint64_t read = 0;
    for (;;) {
      auto r = co_await (h->read_datagram() || quiet());
      if (r.index() == 1) break;
      auto& d = std::get<0>(r);
      EXPECT_TRUE(d);
      if (!d) break;
      ++read;
    }
    const auto dropped = h->stats().datagrams_dropped_in;
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(read, 20u);
    EXPECT_EQ(read + dropped, sent);
    co_return true;
  }());
}

// A segmented transmission leaves as datagrams of the segment size (the last one shorter) and
// the receiver hands them out one per slot, as the sender cut them.
TEST(Transport, SegmentedTransmissionsArriveAsTheirDatagrams) {
  struct Row {
    std::size_t total, segment;
  };
  for (auto row : {Row{1452 * 3, 1452}, Row{1200 * 5 + 17, 1200}, Row{1452 * 44, 1452}, Row{700, 1452}, Row{1, 1}}) {
    SCOPED_TRACE(fmt::format("{} bytes in segments of {}", row.total, row.segment));
    asio::io_context io;
    transport::UdpDatagrams a(loopback_socket(io)), b(loopback_socket(io));
    auto bytes = pattern(row.total, 5);
    auto ec = a.try_send({bytes, b.local_endpoint(), row.segment});
    EXPECT_FALSE(ec) << ec.message();
    const std::size_t want = (row.total + row.segment - 1) / row.segment;
    std::vector<std::uint8_t> got;
    std::size_t datagrams = 0;
    run(io, [&]() -> base::Task<bool> {
      std::vector<std::uint8_t> storage(16 * 2048);
      std::vector<transport::RecvSlot> slots(16);
      while (datagrams < want) {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {std::span(storage).subspan(i * 2048, 2048), 0, {}};
        auto n = co_await b.receive(slots);
        EXPECT_TRUE(n);
        if (!n) co_return false;
        for (std::size_t i = 0; i < *n; ++i) {
          const std::size_t index = datagrams++;
          EXPECT_EQ(slots[i].length, std::min(row.segment, row.total - index * row.segment));
          EXPECT_EQ(slots[i].source, a.local_endpoint());
          got.insert(got.end(), slots[i].buffer.begin(), slots[i].buffer.begin() + static_cast<std::ptrdiff_t>(slots[i].length));
        }
      }
      co_return true;
    }(), 10s);
    EXPECT_EQ(datagrams, want);
    EXPECT_TRUE(got == bytes);
  }
}

// Where the kernel refuses segmentation offload (here because the sender sends without UDP
// checksums, which the offload needs), segmented transmissions still leave as their datagrams, in
// order, whether the refusal comes first, after plain datagrams, or for a transmission of more
// datagrams than one batch of the socket holds.
TEST(Transport, SegmentedTransmissionsArriveWhereTheKernelRefusesOffload) {
  struct Send {
    std::size_t total;
    std::optional<std::size_t> segment;
  };
  const std::vector<std::vector<Send>> rows = {
      {{1452 * 3, 1452}},
      {{300, std::nullopt}, {1200 * 5 + 17, 1200}, {1452 * 44, 1452}, {1452 * 30 + 1, 1452}, {90, std::nullopt}},
      {{600 * 100, 600}, {2000, 1000}},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(fmt::format("row {}", r));
    asio::io_context io;
    auto sender = loopback_socket(io);
    int on = 1;
    ASSERT_EQ(::setsockopt(sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    transport::UdpDatagrams a(std::move(sender)), b(loopback_socket(io));
    {  // the kernel must refuse, or the row tests nothing
      std::vector<std::uint8_t> two(2000);
      iovec iov{two.data(), two.size()};
      alignas(cmsghdr) std::uint8_t ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr m{};
      auto to = b.local_endpoint();
      m.msg_name = to.data();
      m.msg_namelen = static_cast<socklen_t>(to.size());
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      auto* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t seg = 1000;
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      if (::sendmsg(a.socket().native_handle(), &m, 0) >= 0) GTEST_SKIP() << "this kernel does not refuse";
    }
    std::vector<std::vector<std::uint8_t>> payloads, want;
    std::vector<transport::Transmit> ts;
    for (std::size_t i = 0; i < rows[r].size(); ++i) payloads.push_back(pattern(rows[r][i].total, 11 + i));
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      ts.push_back({payloads[i], b.local_endpoint(), rows[r][i].segment});
      transport::for_each_segment(ts.back(), [&](std::span<const std::uint8_t> d) { want.emplace_back(d.begin(), d.end()); });
    }
    std::size_t sent = 0;
    auto ec = a.try_send_many(ts, sent);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sent, ts.size());
    std::vector<std::vector<std::uint8_t>> got;
    run(io, [&]() -> base::Task<bool> {
      std::vector<std::uint8_t> storage(16 * 2048);
      std::vector<transport::RecvSlot> slots(16);
      while (got.size() < want.size()) {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {std::span(storage).subspan(i * 2048, 2048), 0, {}};
        auto n = co_await b.receive(slots);
        EXPECT_TRUE(n);
        if (!n) co_return false;
        for (std::size_t i = 0; i < *n; ++i) {
          EXPECT_EQ(slots[i].source, a.local_endpoint());
          got.emplace_back(slots[i].buffer.begin(), slots[i].buffer.begin() + static_cast<std::ptrdiff_t>(slots[i].length));
        }
      }
      co_return true;
    }(), 10s);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(Transport, HostAnswerSendsThreeCopiesThirtyMillisecondsApart) {
  for (bool failing : {false, true}) {
    asio::io_context io;
    base::VirtualClock clock;
    auto sender = loopback_socket(io);
    auto receiver = loopback_socket(io);
    receiver.non_blocking(true);
    udp::endpoint target = failing ? udp::endpoint(asio::ip::make_address("::1"), 9) : receiver.local_endpoint();
    std::vector<std::uint8_t> bytes(22, 0x42);
    std::optional<udp::endpoint> answered;
    asio::co_spawn(io, transport::host_answer(sender, bytes, target, clock),
                   [&](std::exception_ptr, udp::endpoint e) { answered = e; });
    auto count = [&] {
      std::size_t n = 0;
      std::array<std::uint8_t, 64> buf;
      udp::endpoint from;
      boost::system::error_code ec;
      while (receiver.receive_from(asio::buffer(buf), from, 0, ec), !ec) ++n;
      return n;
    };
    io.run_for(20ms);
    std::size_t seen = count();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(answered);
      clock.advance(30ms);
      io.run_for(20ms);
      seen += count();
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, target);
    EXPECT_EQ(seen, failing ? 0u : 3u);
  }
}

}  // namespace
}  // namespace core
