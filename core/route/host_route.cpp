#include "core/route/host_route.hpp"

#include "base/log.hpp"
#include "core/route/relay.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"

namespace core::route::host {

using proto::PeerToServer;
using proto::Role;
using proto::ServerToPeer;

base::Task<base::Result<ServerIo>> server_connect(const Rendezvous& rv, const punch::Timings& t) {
  co_return co_await punch::connect_within(rv, t.server_connect, t);
}

base::Task<base::Result<ServerToPeer>> expect_server(ServerIo& link, std::chrono::milliseconds limit,
                                                     base::Clock& clock) {
  auto m = co_await punch::read_within(link, limit, clock);
  if (!m) co_return base::fail(punch::server_error(proto::ServerError::Timeout));
  if (*m)
    if (auto* e = (*m)->get_if<ServerToPeer::Error>()) co_return base::fail(punch::server_error(e->value));
  co_return std::move(*m);
}

base::Task<base::Result<std::uint64_t>> register_(ServerIo& link, const proto::SigningKey& key,
                                                  const punch::Timings& t) {
  PeerToServer hello{PeerToServer::Hello{proto::protocol_version, key.public_key()}};
  if (auto w = co_await proto::frame::write_msg(link, hello); !w) co_return base::fail(std::move(w).error());
  auto m = co_await expect_server(link, t.register_answer, *t.clock);
  if (!m) co_return base::fail(std::move(m).error());
  auto* ch = m->get_if<ServerToPeer::Challenge>();
  if (!ch) co_return base::fail("expected challenge");
  PeerToServer proof{PeerToServer::Proof{proto::id::sign_registration(key, ch->nonce)}};
  if (auto w = co_await proto::frame::write_msg(link, proof); !w) co_return base::fail(std::move(w).error());
  m = co_await expect_server(link, t.register_answer, *t.clock);
  if (!m) co_return base::fail(std::move(m).error());
  auto* reg = m->get_if<ServerToPeer::Registered>();
  if (!reg) co_return base::fail("expected registration");
  co_return reg->id;
}

namespace {

base::Task<base::Result<Opened>> open_here(std::optional<std::string> label, const Rendezvous& rv,
                                           const proto::SigningKey& key, proto::Token token, const punch::Timings& t) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = *t.clock;
  auto bound = co_await transport::bind();
  if (!bound) co_return base::fail(std::move(bound).error());

  std::vector<asio::ip::udp::endpoint> targets;
  Opened out;
  {
    auto link = co_await server_connect(rv, t);
    if (!link) co_return base::fail(std::move(link).error());
    PeerToServer answer{PeerToServer::Answer{token, bound->candidates}};
    if (auto w = co_await proto::frame::write_msg(*link, answer); !w) co_return base::fail(std::move(w).error());
    auto m = co_await punch::probe_while(bound->socket, rv.addr, token, Role::Host,
                                         expect_server(*link, t.server_answer, clock), t);
    if (!m) co_return base::fail(std::move(m).error());
    auto* peer = m->get_if<ServerToPeer::PeerV2>();
    if (!peer) co_return base::fail("expected peer candidates");
    targets = punch::targets_from(peer->public_, peer->local);
    out.peer_key = peer->key;
    out.peer_id = peer->id;
  }  // the link closes here

  // Direct attempt: the socket goes with it when it fails.
  base::Error direct;
  {
    auto socket = std::move(bound->socket);
    auto punched = co_await punch::punch_with(socket, targets, token, Role::Host, punch::is_near, t);
    if (!punched) {
      direct = std::move(punched).error();
    } else {
      base::log::info("[host] punched through to {}", punch::text(*punched));
      auto endpoint = transport::host_endpoint(std::move(socket));
      if (!endpoint) co_return base::fail(std::move(endpoint).error());
      auto conn = co_await transport::host_accept(*endpoint, clock);
      if (conn) {
        out.endpoint = std::move(*endpoint);
        out.connection = std::move(*conn);
        out.relayed = false;
        co_return out;
      }
      direct = std::move(conn).error();
    }
  }
  if (!transport::is_p2p_failed(direct)) co_return base::fail(std::move(direct));

  auto udp = co_await relay::relay(rv, key, token, Role::Host, label, t);
  if (udp) {
    auto endpoint = transport::host_endpoint(std::move(*udp));
    if (!endpoint) co_return base::fail(std::move(endpoint).error());
    auto conn = co_await transport::host_accept(*endpoint, clock);
    if (!conn) co_return base::fail(std::move(conn).error());
    out.endpoint = std::move(*endpoint);
    out.connection = std::move(*conn);
    out.relayed = true;
    co_return out;
  }
  if (punch::relay_refused(udp.error())) {
    base::log::info("[host] no relay: {}", udp.error().message());
    co_return base::fail(std::move(direct));
  }
  base::log::info("[host] udp relay failed ({}), trying tcp", udp.error().message());

  auto tcp = co_await relay::tcp_relay(rv, key, token, Role::Host, label, t);
  if (!tcp) {
    base::log::info("[host] no tcp relay: {}", tcp.error().message());
    co_return base::fail(std::move(direct));
  }
  auto endpoint = transport::host_endpoint_on(tcp->socket, ex);
  if (!endpoint) co_return base::fail(std::move(endpoint).error());
  auto conn = co_await transport::host_accept(*endpoint, clock);
  if (!conn) co_return base::fail(std::move(conn).error());
  out.endpoint = std::move(*endpoint);
  out.connection = std::move(*conn);
  out.relayed = true;
  co_return out;
}

}  // namespace

base::Task<base::Result<Opened>> open_direct(std::optional<std::string> label, const Rendezvous& rv,
                                             const proto::SigningKey& key, proto::Token token,
                                             const punch::Timings& t) {
  // The steps wait on several events at once; on a strand of their own they never run on two
  // threads of a multi-threaded runtime at the same time. Cancellation passes through.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, open_here(std::move(label), rv, key, token, t), asio::use_awaitable);
}

}  // namespace core::route::host
