// Shared by the route tests and the route bench: a host registered with a rendezvous server and
// a viewer meet through the route procedures, then run the handshake over a QUIC stream and
// exchange one sealed message each way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/asio.hpp"
#include "core/route/trace.hpp"
#include "core/route/host_route.hpp"
#include "core/route/punch.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "core/route/viewer_route.hpp"
#include "proto/frame.hpp"
#include "proto/secure.hpp"

namespace route_test {

using namespace std::chrono_literals;

// Frames of the handshake over one QUIC stream.
class QuicFrames final : public proto::secure::FrameIo {
public:
  explicit QuicFrames(core::quic::Stream& s) : s_(s) {}
  base::Task<base::Result<proto::codec::Bytes>> read(std::size_t limit) override {
    std::array<std::uint8_t, 4> prefix{};
    if (auto r = co_await s_.read_exact(prefix); !r) co_return base::fail(std::move(r).error());
    std::uint32_t len = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
                        std::uint32_t(prefix[3]) << 24;
    if (len > limit) co_return base::fail(proto::frame::too_large(len, limit));
    proto::codec::Bytes body(len);
    if (len)
      if (auto r = co_await s_.read_exact(body); !r) co_return base::fail(std::move(r).error());
    co_return body;
  }
  base::Task<base::Status> write(std::span<const std::uint8_t> body) override {
    auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> all(prefix.begin(), prefix.end());
    all.insert(all.end(), body.begin(), body.end());
    co_return co_await s_.write_all(all);
  }

private:
  core::quic::Stream& s_;
};

struct Sides {
  std::uint64_t id = 0;
  base::Result<core::route::host::Opened> host = base::fail("not run");
  base::Result<core::route::viewer::Opened> viewer = base::fail("not run");
};

// Registers the host on a standing link, then runs both route openings at once: the host's
// starts with the server's announcement of the viewer.
inline base::Task<base::Result<Sides>> meet(std::string server, const proto::SigningKey& host_key,
                                             const proto::SigningKey& viewer_key, core::route::diag::ConnectTrace& trace,
                                             std::optional<core::route::viewer::Fallback> fallback,
                                             core::route::punch::Timings t = {},
                                             std::function<void(std::uint64_t)> registered = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto rv = co_await core::Rendezvous::lookup(server);
  if (!rv) co_return base::fail(std::move(rv).error().context("lookup"));
  auto standing = co_await core::route::host::server_connect(*rv, t);
  if (!standing) co_return base::fail(std::move(standing).error().context("standing link"));
  auto id = co_await core::route::host::register_(*standing, host_key, t);
  if (!id) co_return base::fail(std::move(id).error().context("register"));
  if (registered) registered(*id);
  std::optional<std::string> label;
  if (fallback) label = fallback->label;
  auto host_side = [&]() -> base::Task<base::Result<core::route::host::Opened>> {
    auto m = co_await core::route::host::expect_server(*standing, 30s);
    if (!m) co_return base::fail(std::move(m).error().context("incoming"));
    auto* in = m->get_if<proto::ServerToPeer::Incoming>();
    if (!in) co_return base::fail("expected incoming");
    co_return co_await core::route::host::open_direct(label, *rv, host_key, in->token, t);
  };
  auto [h, v] = co_await (host_side() && core::route::viewer::open_direct(server, *id, viewer_key, trace, fallback, t));
  Sides s;
  s.id = *id;
  s.host = std::move(h);
  s.viewer = std::move(v);
  co_return s;
}

// The handshake on a stream the host opens, then "ping" from the viewer and "pong" back, both
// sealed. Gives what each side received.
struct Talk {
  std::string host_got, viewer_got;
};
inline base::Task<base::Result<Talk>> talk(core::route::host::Opened& h, core::route::viewer::Opened& v,
                                           const proto::SigningKey& host_key, const proto::SigningKey& viewer_key,
                                           std::uint64_t id) {
  using namespace asio::experimental::awaitable_operators;
  auto host_side = [&]() -> base::Task<base::Result<std::string>> {
    auto s = co_await h.connection.open_bi();
    if (!s) co_return base::fail(std::move(s).error().context("host stream"));
    QuicFrames io(*s);
    proto::secure::HostParams p{&host_key, h.peer_key, id, std::nullopt, false, false, false};
    auto r = co_await proto::secure::host_handshake(io, std::move(p), proto::RandomSource(proto::os_random));
    if (!r) co_return base::fail(std::move(r).error().context("host handshake"));
    auto got = co_await io.read(proto::secure::stream_limit);
    if (!got) co_return base::fail(std::move(got).error());
    auto plain = r->channel.receiver.open(*got);
    if (!plain) co_return base::fail(std::move(plain).error());
    const std::uint8_t pong[] = {'p', 'o', 'n', 'g'};
    auto sealed = r->channel.sender.seal(pong);
    if (!sealed) co_return base::fail(std::move(sealed).error());
    if (auto w = co_await io.write(*sealed); !w) co_return base::fail(std::move(w).error());
    // Wait for the viewer to close, so the last frame is not cut off.
    co_await h.connection.closed();
    co_return std::string(plain->begin(), plain->end());
  };
  auto viewer_side = [&]() -> base::Task<base::Result<std::string>> {
    auto s = co_await v.connection.accept_bi();
    if (!s) co_return base::fail(std::move(s).error().context("viewer stream"));
    QuicFrames io(*s);
    proto::secure::ViewerParams p{&viewer_key, v.peer_key, id, "viewer", std::nullopt, false};
    auto ch = co_await proto::secure::viewer_handshake(io, std::move(p), proto::RandomSource(proto::os_random));
    if (!ch) co_return base::fail(std::move(ch).error().context("viewer handshake"));
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    auto sealed = ch->sender.seal(ping);
    if (!sealed) co_return base::fail(std::move(sealed).error());
    if (auto w = co_await io.write(*sealed); !w) co_return base::fail(std::move(w).error());
    auto got = co_await io.read(proto::secure::stream_limit);
    if (!got) co_return base::fail(std::move(got).error());
    auto plain = ch->receiver.open(*got);
    if (!plain) co_return base::fail(std::move(plain).error());
    v.connection.close();
    co_return std::string(plain->begin(), plain->end());
  };
  auto [hr, vr] = co_await (host_side() && viewer_side());
  if (!hr) co_return base::fail(std::move(hr).error());
  if (!vr) co_return base::fail(std::move(vr).error());
  co_return Talk{*hr, *vr};
}

// Runs `task` on `threads` threads of its own io_context until it finishes or `limit` passes.
template <typename T>
std::optional<T> run(base::Task<T> task, std::chrono::seconds limit = 120s, int threads = 2) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::steady_timer guard(io, limit);
  auto stop_on_expiry = [&](boost::system::error_code ec) {
    if (!ec) io.stop();
  };
  auto body = [&](base::Task<T> t) -> base::Task<void> { out.emplace(co_await std::move(t)); };
  // On a strand: the tasks wait on several events at once and must not run on two threads.
  asio::co_spawn(asio::make_strand(io), body(std::move(task)), [&](std::exception_ptr e) {
    err = e;
    // What was dropped at the end winds down on its own (tunnel tasks, closing links); give it
    // a moment before the context goes.
    guard.expires_after(300ms);
    guard.async_wait(stop_on_expiry);
  });
  guard.async_wait(stop_on_expiry);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& th : pool) th.join();
  if (err) std::rethrow_exception(err);
  return out;
}

}  // namespace route_test
