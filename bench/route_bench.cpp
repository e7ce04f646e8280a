// Route opening on loopback: the time from viewer::open_direct to an open sealed channel (the
// route, the QUIC connection and the signed handshake), against rendezvous-lab. The host stays
// registered on one standing link and serves each announced viewer in turn. Each round then
// checks that the channel works: "ping" sealed to the host, "pong" sealed back. Goal: median
// 25 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/route/tests/route_harness.hpp"
#include "tools/rendezvous-lab/lab.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  spdlog::set_level(spdlog::level::warn);
  tools::Lab lab;
  if (auto s = lab.start(); !s) {
    std::fprintf(stderr, "lab: %s\n", s.error().message().c_str());
    return 1;
  }
  auto server = fmt::format("127.0.0.1:{}", lab.port());
  auto host_key = proto::SigningKey::generate();
  auto viewer_key = proto::SigningKey::generate();

  auto body = [&]() -> base::Task<base::Result<std::vector<double>>> {
    using namespace asio::experimental::awaitable_operators;
    auto rv = co_await core::Rendezvous::lookup(server);
    if (!rv) co_return base::fail(rv.error());
    auto standing = co_await core::route::host::server_connect(*rv);
    if (!standing) co_return base::fail(standing.error());
    auto id = co_await core::route::host::register_(*standing, host_key);
    if (!id) co_return base::fail(id.error());
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      auto host_side = [&]() -> base::Task<base::Status> {
        auto m = co_await core::route::host::expect_server(*standing, 30s);
        if (!m) co_return base::fail(m.error());
        auto* in = m->get_if<proto::ServerToPeer::Incoming>();
        if (!in) co_return base::fail("expected incoming");
        auto h = co_await core::route::host::open_direct(std::nullopt, *rv, host_key, in->token);
        if (!h) co_return base::fail(h.error());
        auto s = co_await h->connection.open_bi();
        if (!s) co_return base::fail(s.error());
        route_test::QuicFrames io(*s);
        proto::secure::HostParams p{&host_key, h->peer_key, *id, std::nullopt, false, false, false};
        auto r = co_await proto::secure::host_handshake(io, std::move(p), proto::RandomSource(proto::os_random));
        if (!r) co_return base::fail(r.error());
        auto got = co_await io.read(proto::secure::stream_limit);
        if (!got) co_return base::fail(got.error());
        auto plain = r->channel.receiver.open(*got);
        if (!plain) co_return base::fail(plain.error());
        if (std::string(plain->begin(), plain->end()) != "ping") co_return base::fail("the host got no ping");
        const std::uint8_t pong[] = {'p', 'o', 'n', 'g'};
        auto sealed = r->channel.sender.seal(pong);
        if (!sealed) co_return base::fail(sealed.error());
        if (auto w = co_await io.write(*sealed); !w) co_return base::fail(w.error());
        co_await h->connection.closed();
        co_return base::Status{};
      };
      auto viewer_side = [&]() -> base::Task<base::Result<double>> {
        core::route::diag::ConnectTrace trace;
        auto start = Clock::now();
        auto v = co_await core::route::viewer::open_direct(server, *id, viewer_key, trace, core::route::viewer::Fallback{});
        if (!v) co_return base::fail(v.error());
        auto s = co_await v->connection.accept_bi();
        if (!s) co_return base::fail(s.error());
        route_test::QuicFrames io(*s);
        proto::secure::ViewerParams p{&viewer_key, v->peer_key, *id, "bench", std::nullopt, false};
        auto ch = co_await proto::secure::viewer_handshake(io, std::move(p), proto::RandomSource(proto::os_random));
        if (!ch) co_return base::fail(ch.error());
        double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The channel works: ping out, pong back, both sealed (not timed).
        const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
        auto sealed = ch->sender.seal(ping);
        if (!sealed) co_return base::fail(sealed.error());
        if (auto w = co_await io.write(*sealed); !w) co_return base::fail(w.error());
        auto got = co_await io.read(proto::secure::stream_limit);
        if (!got) co_return base::fail(got.error());
        auto plain = ch->receiver.open(*got);
        if (!plain) co_return base::fail(plain.error());
        if (std::string(plain->begin(), plain->end()) != "pong") co_return base::fail("the viewer got no pong");
        v->connection.close();
        co_return took;
      };
      auto [h, v] = co_await (host_side() && viewer_side());
      if (!h) co_return base::fail(h.error().context("host"));
      if (!v) co_return base::fail(v.error().context("viewer"));
      ms.push_back(*v);
    }
    co_return ms;
  };
  auto out = route_test::run(body(), 600s);
  if (!out || !*out) {
    std::fprintf(stderr, "failed: %s\n", out ? (*out).error().message().c_str() : "time limit");
    return 1;
  }
  auto ms = **out;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))]; };
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("route_bench: viewer::open_direct to an open sealed channel on loopback, %zu rounds, every channel "
              "checked with a sealed ping and pong\n",
              ms.size());
  std::printf("  median %.1f ms  (spread: min %.1f  p10 %.1f  p90 %.1f  max %.1f ms)  goal: median <= 25 ms\n",
              median, ms.front(), at(0.1), at(0.9), ms.back());
  return 0;
}
