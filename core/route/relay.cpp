#include "core/route/relay.hpp"

#include "base/address.hpp"
#include "base/log.hpp"
#include "core/net/tcp_relay.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"

namespace core::route::relay {

using punch::Timings;
using proto::PeerToServer;
using proto::ServerToPeer;

namespace {

// The challenge of a relay request, read within `relay_challenge`.
base::Task<base::Result<ServerToPeer>> challenge(ServerIo& link, const Timings& t, std::string_view what) {
  auto m = co_await punch::read_within(link, t.relay_challenge, *t.clock);
  if (!m) co_return base::fail(punch::timed_out().context(fmt::format("{} challenge timeout", what)));
  if (!*m) co_return base::fail(std::move(*m).error().context(fmt::format("{} request", what)));
  co_return std::move(**m);
}

base::Status check_ready(std::optional<base::Result<ServerToPeer>> m, std::string_view what) {
  if (!m) return base::fail(punch::timed_out().context(fmt::format("{} answer timeout", what)));
  if (!*m) return base::fail(std::move(*m).error().context(fmt::format("{} answer", what)));
  if (auto* e = (*m)->get_if<ServerToPeer::Error>()) return base::fail(punch::server_error(e->value));
  if (!(*m)->get_if<ServerToPeer::RelayReady>())
    return base::failf("unexpected {} answer {}", what, proto::codec::debug_string(**m));
  return {};
}

}  // namespace

base::Task<base::Result<udp::socket>> relay(const Rendezvous& rv, const proto::SigningKey& key,
                                            const proto::Token& token, proto::Role role,
                                            std::optional<std::string> label, const Timings& t) {
  auto bound = co_await transport::bind();
  if (!bound) co_return base::fail(std::move(bound).error());
  auto link = co_await punch::connect_within(rv, t.relay_connect, t);
  if (!link) co_return base::fail(std::move(link).error());
  PeerToServer req{PeerToServer::Relay{token, static_cast<std::uint8_t>(role), std::move(label)}};
  if (auto w = co_await proto::frame::write_msg(*link, req); !w) co_return base::fail(std::move(w).error());
  if (auto s = co_await punch::prove(*link, key, challenge(*link, t, "relay")); !s)
    co_return base::fail(std::move(s).error());
  auto answer = co_await punch::send_while(bound->socket, rv.addr,
                                           punch::packet(proto::UdpKind::RelayProbe, role, token),
                                           punch::read_within(*link, t.relay_answer, *t.clock), t);
  if (auto s = check_ready(std::move(answer), "relay"); !s) co_return base::fail(std::move(s).error());
  base::log::info("[relay] {} relaying through {}", punch::role_name(role), punch::text(rv.addr));
  link->close();
  co_return std::move(bound->socket);
}

base::Task<base::Result<TcpRelayed>> tcp_relay(const Rendezvous& rv, const proto::SigningKey& key,
                                               const proto::Token& token, proto::Role role,
                                               std::optional<std::string> label, const Timings& t) {
  auto link = co_await punch::connect_within(rv, t.relay_connect, t);
  if (!link) co_return base::fail(std::move(link).error());
  PeerToServer req{
      PeerToServer::TcpRelay{token, static_cast<std::uint8_t>(role), key.public_key(), std::move(label)}};
  if (auto w = co_await proto::frame::write_msg(*link, req); !w) co_return base::fail(std::move(w).error());
  if (auto s = co_await punch::prove(*link, key, challenge(*link, t, "tcp relay")); !s)
    co_return base::fail(std::move(s).error());
  if (auto s = check_ready(co_await punch::read_within(*link, t.relay_answer, *t.clock), "tcp relay"); !s)
    co_return base::fail(std::move(s).error());
  base::log::info("[relay] {} relaying over tcp {}", punch::role_name(role),
                  base::endpoint_text(rv.link_addr));
  auto tunnel = tcp_relay::TcpDatagrams::create(std::move(*link), rv.addr);
  co_return TcpRelayed{std::move(tunnel), rv.addr};
}

}  // namespace core::route::relay
