#include "core/route/viewer_route.hpp"

#include "base/log.hpp"
#include "core/route/relay.hpp"
#include "core/route/error_code.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"

namespace core::route::viewer {

using proto::PeerToServer;
using proto::Role;
using proto::ServerToPeer;

bool is_p2p_failed(const base::Error& e) { return transport::is_p2p_failed(e); }

base::Task<base::Result<ServerToPeer>> server_msg(ServerIo& link) {
  auto m = co_await proto::frame::read_msg(link);
  if (m)
    if (auto* e = m->get_if<ServerToPeer::Error>()) co_return base::fail(punch::server_error(e->value));
  co_return m;
}

namespace {

base::Task<base::Result<Opened>> open_here(std::string server, std::uint64_t host, const proto::SigningKey& key,
                                           diag::ConnectTrace& trace, std::optional<Fallback> fallback,
                                           const punch::Timings& t) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = *t.clock;
  trace.enter(diag::server);
  auto rv = co_await Rendezvous::lookup(server);
  if (!rv) co_return base::fail(std::move(rv).error());
  auto bound = co_await transport::bind();
  if (!bound) co_return base::fail(std::move(bound).error());

  proto::Token token{};
  std::vector<asio::ip::udp::endpoint> targets;
  Opened out;
  {
    auto link = co_await punch::connect(*rv, t);
    if (!link) co_return base::fail(std::move(link).error());
    PeerToServer ask{PeerToServer::ConnectV2{proto::protocol_version, host, bound->candidates, key.public_key()}};
    if (auto w = co_await proto::frame::write_msg(*link, ask); !w) co_return base::fail(std::move(w).error());
    auto m = co_await server_msg(*link);
    if (!m) co_return base::fail(std::move(m).error());
    auto* ch = m->get_if<ServerToPeer::Challenge>();
    if (!ch) co_return base::fail("expected challenge");
    PeerToServer proof{PeerToServer::Proof{proto::id::sign_registration(key, ch->nonce)}};
    if (auto w = co_await proto::frame::write_msg(*link, proof); !w) co_return base::fail(std::move(w).error());
    m = co_await server_msg(*link);
    if (!m) co_return base::fail(std::move(m).error());
    auto* tok = m->get_if<ServerToPeer::Token>();
    if (!tok) co_return base::fail("expected token");
    token = tok->token;

    trace.enter(diag::introduce);
    m = co_await punch::probe_while(bound->socket, rv->addr, token, Role::Viewer, server_msg(*link), t);
    if (!m) co_return base::fail(std::move(m).error());
    auto* peer = m->get_if<ServerToPeer::PeerV2>();
    if (!peer) co_return base::fail("expected peer candidates");
    if (peer->id != host) co_return base::fail("server introduced the wrong host");
    targets = punch::targets_from(peer->public_, peer->local);
    out.peer_key = peer->key;
  }  // the link closes here
  trace.enter(diag::direct);

  base::Error direct;
  {
    auto socket = std::move(bound->socket);
    auto punched = co_await punch::punch_with(socket, targets, token, Role::Viewer, punch::is_near, t);
    if (!punched) {
      direct = std::move(punched).error();
    } else {
      base::log::info("[viewer] punched through to {}", punch::text(*punched));
      trace.set_route(punch::is_near(*punched) ? diag::route_lan : diag::route_direct);
      auto endpoint = transport::viewer_endpoint(std::move(socket));
      if (!endpoint) {
        direct = std::move(endpoint).error();
      } else {
        auto conn = co_await transport::viewer_connect(*endpoint, *punched, clock);
        if (conn) {
          out.endpoint = std::move(*endpoint);
          out.connection = std::move(*conn);
          out.relayed = false;
          co_return out;
        }
        direct = std::move(conn).error();
      }
    }
  }
  if (!fallback || !is_p2p_failed(direct)) co_return base::fail(std::move(direct));
  trace.enter(diag::relay);

  auto udp = co_await relay::relay(*rv, key, token, Role::Viewer, fallback->label, t);
  if (udp) {
    trace.set_route(diag::route_relay);
    auto endpoint = transport::viewer_endpoint(std::move(*udp));
    if (!endpoint) co_return base::fail(std::move(endpoint).error());
    auto conn = co_await transport::viewer_connect(*endpoint, rv->addr, clock);
    if (!conn) co_return base::fail(std::move(conn).error());
    out.endpoint = std::move(*endpoint);
    out.connection = std::move(*conn);
    out.relayed = true;
    co_return out;
  }
  if (punch::relay_refused(udp.error())) {
    base::log::info("[viewer] no relay: {}", udp.error().message());
    trace.set_relay_error(std::string(error::error_code(udp.error())));
    co_return base::fail(std::move(direct));
  }
  base::log::info("[viewer] udp relay failed ({}), trying tcp", udp.error().message());

  auto tcp = co_await relay::tcp_relay(*rv, key, token, Role::Viewer, fallback->label, t);
  if (!tcp) {
    base::log::info("[viewer] no tcp relay: {}", tcp.error().message());
    trace.set_relay_error(std::string(error::error_code(tcp.error())));
    co_return base::fail(std::move(direct));
  }
  trace.set_route(diag::route_relay);
  auto endpoint = transport::viewer_endpoint_on(tcp->socket, ex);
  if (!endpoint) co_return base::fail(std::move(endpoint).error());
  auto conn = co_await transport::viewer_connect(*endpoint, tcp->to, clock);
  if (!conn) co_return base::fail(std::move(conn).error());
  out.endpoint = std::move(*endpoint);
  out.connection = std::move(*conn);
  out.relayed = true;
  co_return out;
}

}  // namespace

base::Task<base::Result<Opened>> open_direct(std::string server, std::uint64_t host, const proto::SigningKey& key,
                                             diag::ConnectTrace& trace, std::optional<Fallback> fallback,
                                             const punch::Timings& t) {
  // The steps wait on several events at once; on a strand of their own they never run on two
  // threads of a multi-threaded runtime at the same time. Cancellation passes through.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, open_here(std::move(server), host, key, trace, std::move(fallback), t), asio::use_awaitable);
}

}  // namespace core::route::viewer
