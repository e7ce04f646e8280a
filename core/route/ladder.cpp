#include "core/route/ladder.hpp"

#include "base/log.hpp"
#include "base/short_code.hpp"
#include "core/net/transport.hpp"
#include "core/route/relay.hpp"

namespace core::route::ladder {

namespace {

std::string_view tag(proto::Role role) { return role == proto::Role::Host ? "[host]" : "[viewer]"; }

base::Task<base::Result<Path>> over(const Side& side, base::Result<quic::Endpoint> endpoint, udp::endpoint peer,
                                    bool relayed) {
  if (!endpoint) co_return base::fail(std::move(endpoint).error());
  auto conn = co_await side.connection(*endpoint, peer);
  if (!conn) co_return base::fail(std::move(conn).error());
  co_return Path{std::move(*endpoint), std::move(*conn), relayed};
}

}  // namespace

base::Task<base::Result<Path>> climb(const Side& side, udp::socket socket, std::vector<udp::endpoint> targets,
                                     const Rendezvous& rv, const proto::SigningKey& key, const proto::Token& token,
                                     const punch::Timings& t) {
  auto ex = co_await asio::this_coro::executor;
  auto* trace = side.trace;
  const auto who = tag(side.role);

  base::Error direct;
  {
    auto s = std::move(socket);  // closed with this scope when the direct attempt fails
    auto punched = co_await punch::punch_with(s, targets, token, side.role, punch::is_near, t);
    if (!punched) {
      direct = std::move(punched).error();
    } else {
      base::log::info("{} punched through to {}", who, punch::text(*punched));
      if (trace) trace->set_route(punch::is_near(*punched) ? diag::route_lan : diag::route_direct);
      punch::AckTail acks;  // the host's remaining PunchAcks, while it accepts
      if (side.role == proto::Role::Host) {
        auto started = punch::AckTail::start(s, token, *punched, *t.clock);
        if (started)
          acks = std::move(*started);
        else
          base::log::warn("{} only one PunchAck to {}: {}", who, punch::text(*punched), started.error());
      }
      auto endpoint = side.endpoint(std::move(s));
      if (!endpoint) co_return base::fail(std::move(endpoint).error());
      auto conn = co_await side.connection(*endpoint, *punched);
      if (conn) co_return Path{std::move(*endpoint), std::move(*conn), false};
      direct = std::move(conn).error();
    }
  }
  if (!side.relays || !transport::is_p2p_failed(direct)) co_return base::fail(std::move(direct));
  if (trace) trace->enter(diag::relay);

  auto udp_relay = co_await relay::relay(rv, key, token, side.role, side.relays->label, t);
  if (udp_relay) {
    if (trace) trace->set_route(diag::route_relay);
    co_return co_await over(side, side.endpoint(std::move(*udp_relay)), rv.addr, true);
  }
  if (punch::relay_refused(udp_relay.error())) {
    base::log::info("{} no relay: {}", who, udp_relay.error().message());
    if (trace) trace->set_relay_error(std::string(base::short_code(udp_relay.error())));
    co_return base::fail(std::move(direct));
  }
  base::log::info("{} udp relay failed ({}), trying tcp", who, udp_relay.error().message());

  auto tcp = co_await relay::tcp_relay(rv, key, token, side.role, side.relays->label, t);
  if (!tcp) {
    base::log::info("{} no tcp relay: {}", who, tcp.error().message());
    if (trace) trace->set_relay_error(std::string(base::short_code(tcp.error())));
    co_return base::fail(std::move(direct));
  }
  if (trace) trace->set_route(diag::route_relay);
  co_return co_await over(side, side.tunnel_endpoint(tcp->socket, ex), tcp->to, true);
}

}  // namespace core::route::ladder
