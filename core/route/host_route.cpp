#include "core/route/host_route.hpp"

#include "base/log.hpp"
#include "core/route/ladder.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"

namespace core::route::host {

using proto::PeerToServer;
using asio::ip::udp;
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
  if (auto s = co_await punch::prove(link, key, expect_server(link, t.register_answer, *t.clock)); !s)
    co_return base::fail(std::move(s).error());
  auto m = co_await expect_server(link, t.register_answer, *t.clock);
  if (!m) co_return base::fail(std::move(m).error());
  auto* reg = m->get_if<ServerToPeer::Registered>();
  if (!reg) co_return base::fail("expected registration");
  co_return reg->id;
}

namespace {

base::Task<base::Result<Opened>> open_here(std::optional<std::string> label, const Rendezvous& rv,
                                           const proto::SigningKey& key, proto::Token token, const punch::Timings& t) {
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
    auto bounded = punch::bounded_targets(peer->public_, peer->local);
    if (!bounded.cut.empty())
      base::log::info("[host] punching {} of the viewer's addresses, not {}", bounded.targets.size(),
                      punch::summary(bounded.cut));
    targets = std::move(bounded.targets);
    out.peer_key = peer->key;
    out.peer_id = peer->id;
  }  // the link closes here

  ladder::Side side;
  side.role = Role::Host;
  side.endpoint = [](udp::socket s) { return transport::host_endpoint(std::move(s)); };
  side.tunnel_endpoint = [](std::shared_ptr<transport::DatagramSocket> s, asio::any_io_executor ex) {
    return transport::host_endpoint_on(std::move(s), std::move(ex));
  };
  side.connection = [&clock](quic::Endpoint& e, udp::endpoint) { return transport::host_accept(e, clock); };
  side.relays = ladder::Side::Relays{std::move(label)};
  auto path = co_await ladder::climb(side, std::move(bound->socket), std::move(targets), rv, key, token, t);
  if (!path) co_return base::fail(std::move(path).error());
  static_cast<ladder::Path&>(out) = std::move(*path);
  co_return out;
}

}  // namespace

base::Task<base::Result<Opened>> open_direct(std::optional<std::string> label, const Rendezvous& rv,
                                             const proto::SigningKey& key, proto::Token token,
                                             const punch::Timings& t) {
  // The steps wait on several events at once; on a strand of their own they never run on two
  // threads of a multi-threaded runtime at the same time. Cancellation passes through.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await base::run_on(strand, open_here(std::move(label), rv, key, token, t));
}

}  // namespace core::route::host
