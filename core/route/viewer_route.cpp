#include "core/route/viewer_route.hpp"

#include "base/log.hpp"
#include "core/route/ladder.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"

namespace core::route::viewer {

using proto::PeerToServer;
using asio::ip::udp;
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
    if (auto s = co_await punch::prove(*link, key, server_msg(*link)); !s) co_return base::fail(std::move(s).error());
    auto m = co_await server_msg(*link);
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

  ladder::Side side;
  side.role = Role::Viewer;
  side.endpoint = [](udp::socket s) { return transport::viewer_endpoint(std::move(s)); };
  side.tunnel_endpoint = [](std::shared_ptr<transport::DatagramSocket> s, asio::any_io_executor ex) {
    return transport::viewer_endpoint_on(std::move(s), std::move(ex));
  };
  side.connection = [&clock](quic::Endpoint& e, udp::endpoint peer) {
    return transport::viewer_connect(e, peer, clock);
  };
  side.trace = &trace;
  if (fallback) side.relays = ladder::Side::Relays{std::move(fallback->label)};
  auto path = co_await ladder::climb(side, std::move(bound->socket), std::move(targets), *rv, key, token, t);
  if (!path) co_return base::fail(std::move(path).error());
  static_cast<ladder::Path&>(out) = std::move(*path);
  co_return out;
}

}  // namespace

base::Task<base::Result<Opened>> open_direct(std::string server, std::uint64_t host, const proto::SigningKey& key,
                                             diag::ConnectTrace& trace, std::optional<Fallback> fallback,
                                             const punch::Timings& t) {
  // The steps wait on several events at once; on a strand of their own they never run on two
  // threads of a multi-threaded runtime at the same time. Cancellation passes through.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await base::run_on(strand, open_here(std::move(server), host, key, trace, std::move(fallback), t));
}

}  // namespace core::route::viewer
