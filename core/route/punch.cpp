#include "core/route/punch.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/address.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/net/tcp_relay.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"

namespace core::route::punch {

using namespace asio::experimental::awaitable_operators;
using proto::PeerToServer;
using proto::Role;
using proto::ServerToPeer;
using proto::UdpKind;

Packet packet(UdpKind kind, Role role, const proto::Token& token) {
  Packet p{};
  std::copy(magic.begin(), magic.end(), p.begin());
  p[4] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  p[5] = static_cast<std::uint8_t>(role);
  std::copy(token.begin(), token.end(), p.begin() + 6);
  return p;
}

std::optional<Parsed> parse(std::span<const std::uint8_t> d) {
  if (d.size() != packet_size || !std::equal(magic.begin(), magic.end(), d.begin())) return std::nullopt;
  if (d[4] < 1 || d[4] > 4 || d[5] > 1) return std::nullopt;
  Parsed p{static_cast<UdpKind>(d[4] - 1), static_cast<Role>(d[5]), {}};
  std::copy(d.begin() + 6, d.end(), p.token.begin());
  return p;
}

bool is_near(const udp::endpoint& addr) {
  auto a = addr.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC || v6.is_loopback();
}

std::string text(const udp::endpoint& addr) { return base::endpoint_text(addr); }

std::string text(std::span<const udp::endpoint> addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += text(addrs[i]);
  }
  return out + "]";
}

std::string_view role_name(Role role) { return role == Role::Host ? "Host" : "Viewer"; }

namespace {

std::optional<udp::endpoint> parse_endpoint(const std::string& s) {
  auto a = base::parse_socket_address(s);
  if (!a) return std::nullopt;
  return udp::endpoint(a->address, a->port);
}

}  // namespace

std::vector<udp::endpoint> targets_from(const std::string& public_addr, const std::vector<std::string>& local) {
  std::vector<udp::endpoint> out;
  if (auto e = parse_endpoint(public_addr)) out.push_back(*e);
  for (const auto& l : local)
    if (auto e = parse_endpoint(l)) out.push_back(*e);
  return out;
}

Bounded bounded_targets(const std::string& public_addr, const std::vector<std::string>& local) {
  Bounded out;
  for (const auto& a : targets_from(public_addr, local)) {
    auto& seen = out.targets;
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    if (std::find(out.cut.begin(), out.cut.end(), a) != out.cut.end()) continue;
    (seen.size() < max_targets ? seen : out.cut).push_back(a);
  }
  return out;
}

std::string summary(std::span<const udp::endpoint> addrs, std::size_t shown) {
  if (addrs.size() <= shown) return text(addrs);
  return fmt::format("{} and {} more", text(addrs.first(shown)), addrs.size() - shown);
}

base::Error timed_out() { return base::Error(std::make_error_code(std::errc::timed_out), "timed out"); }

base::Error server_error(proto::ServerError e) { return base::Error(make_error_code(e), proto::server_error_text(e)); }

bool relay_refused(const base::Error& e) {
  auto c = e.find(proto::server_category());
  return c == make_error_code(proto::ServerError::RateLimited) || c == make_error_code(proto::ServerError::RelayDenied);
}

namespace detail {

base::Task<void> keep_sending(udp::socket& socket, udp::endpoint target, const Packet& packet,
                              std::chrono::milliseconds period, base::Clock& clock) {
  for (;;) {
    auto next = clock.now() + period;
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(packet), target, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
    co_await clock.sleep_until(next);
  }
}


}  // namespace detail

namespace {

base::Task<void> send_one(udp::socket& socket, const Packet& p, const udp::endpoint& to) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(p), to, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

base::Task<base::Result<udp::endpoint>> punch_with(udp::socket& socket, const std::vector<udp::endpoint>& targets,
                                                   const proto::Token& token, Role role, NearTest near,
                                                   const Timings& t) {
  if (targets.empty()) co_return base::fail(transport::p2p_failed());
  const Packet punch = packet(UdpKind::Punch, role, token);
  const Packet ack = packet(UdpKind::PunchAck, role, token);
  auto& clock = *t.clock;
  auto next_tick = clock.now();
  const auto deadline = next_tick + t.punch_limit;
  std::vector<std::uint8_t> buf(receive_buffer);
  base::log::info("[punch] {} punching {}", role_name(role), text(targets));

  std::uint32_t other = 0;
  std::uint32_t recv_errors = 0;
  std::vector<udp::endpoint> list = targets;
  const bool home = role == Role::Host && std::any_of(targets.begin(), targets.end(), near);
  struct Grace {
    udp::endpoint addr;
    base::Clock::Mono at;
  };
  std::optional<Grace> grace;

  auto answer = [&](udp::endpoint to) -> base::Task<udp::endpoint> {
    co_await send_one(socket, ack, to);
    co_return to;
  };

  for (;;) {
    auto now = clock.now();
    if (grace && now >= grace->at) {
      auto addr = grace->addr;
      grace.reset();
      base::log::info("[punch] nothing from the home network, answering {}", text(addr));
      co_return co_await answer(addr);
    }
    if (now >= deadline) {
      if (grace) co_return co_await answer(grace->addr);
      base::log::warn("[punch] {} gave up after {}s: no answer from {} (other packets {}, recv errors {})",
                      role_name(role), seconds_text(t.punch_limit), text(targets), other, recv_errors);
      co_return base::fail(transport::p2p_failed());
    }
    if (now >= next_tick) {
      for (const auto& to : list) co_await send_one(socket, punch, to);
      next_tick += t.punch_period;
      if (next_tick <= clock.now()) next_tick = clock.now() + t.punch_period;
      continue;
    }

    auto wake = std::min(next_tick, deadline);
    if (grace) wake = std::min(wake, grace->at);
    auto ready = co_await (socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           clock.sleep_until(wake));
    if (ready.index() != 0) continue;
    if (auto [ec] = std::get<0>(ready); ec) {
      ++recv_errors;
      // A socket that keeps failing must not spin; the next timer event is the earliest retry.
      co_await clock.sleep_until(std::min(wake, clock.now() + 10ms));
      continue;
    }
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = socket.receive_from(asio::buffer(buf), from, MSG_DONTWAIT, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      ++recv_errors;
      continue;
    }
    auto p = parse(std::span<const std::uint8_t>(buf.data(), n));
    if (!p) {
      ++other;
      base::log::debug("[punch] {} unknown bytes from {}", n, text(from));
      continue;
    }
    if (p->token != token || p->role == role) {
      ++other;
      continue;
    }
    static constexpr std::string_view kinds[] = {"Probe", "Punch", "PunchAck", "RelayProbe"};
    base::log::debug("[punch] {} from {}", kinds[static_cast<std::size_t>(p->kind)], text(from));
    if (std::find(list.begin(), list.end(), from) == list.end() && list.size() < max_targets) {
      base::log::info("[punch] {} learned {} from the peer", role_name(role), text(from));
      list.push_back(from);
      co_await send_one(socket, punch, from);
    }
    if (role == Role::Viewer) {
      if (p->kind == UdpKind::Punch) {
        co_await send_one(socket, ack, from);
      } else if (p->kind == UdpKind::PunchAck) {
        co_return from;
      }
      continue;
    }
    if (p->kind != UdpKind::Punch) continue;
    if (home && !near(from)) {
      if (!grace) grace = Grace{from, clock.now() + t.grace};
      continue;
    }
    co_return co_await answer(from);
  }
}

namespace {

base::Task<void> send_tail(std::shared_ptr<udp::socket> socket, Packet ack, udp::endpoint to, base::Clock& clock,
                           base::Oneshot<bool>::Receiver stop) {
  auto at = clock.now();
  for (int i = 1; i < answer_acks; ++i) {
    at += answer_spacing;
    auto r = co_await (clock.sleep_until(at) || stop.recv());
    if (r.index() != 0) co_return;
    boost::system::error_code ignored;
    socket->send_to(asio::buffer(ack), to, 0, ignored);
  }
}

}  // namespace

base::Result<AckTail> AckTail::start(udp::socket& socket, const proto::Token& token, udp::endpoint to,
                                     base::Clock& clock) {
  int fd = ::dup(socket.native_handle());
  if (fd < 0) return base::fail(base::Error(std::error_code(errno, std::system_category())).context("dup socket"));
  auto copy = std::make_shared<udp::socket>(socket.get_executor());
  boost::system::error_code ec;
  copy->assign(socket.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail(base::Error(std::error_code(ec)).context("dup socket"));
  }
  auto [tx, rx] = base::Oneshot<bool>::make();
  AckTail tail;
  tail.task_.emplace(socket.get_executor());
  (void)tail.task_->spawn(send_tail(std::move(copy), packet(UdpKind::PunchAck, Role::Host, token), to, clock, std::move(rx)),
                          "punch ack tail");
  tail.stop_.emplace(std::move(tx));
  return tail;
}

base::Task<base::Status> prove(ServerIo& link, const proto::SigningKey& key, base::Task<base::Result<ServerToPeer>> read) {
  auto m = co_await std::move(read);
  if (!m) co_return base::fail(std::move(m).error());
  if (auto* e = m->get_if<ServerToPeer::Error>()) co_return base::fail(server_error(e->value));
  auto* ch = m->get_if<ServerToPeer::Challenge>();
  if (!ch) co_return base::failf("expected challenge, got {}", proto::codec::debug_string(*m));
  PeerToServer proof{PeerToServer::Proof{proto::id::sign_registration(key, ch->nonce)}};
  co_return co_await proto::frame::write_msg(link, proof);
}

base::Task<std::optional<base::Result<ServerToPeer>>> read_within(ServerIo& link, std::chrono::milliseconds limit,
                                                                  base::Clock& clock) {
  auto r = co_await (proto::frame::read_msg(link) || clock.sleep(limit));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

base::Task<base::Result<ServerIo>> connect(const Rendezvous& rv, const Timings& t) {
  co_return co_await connect_with(rv, t.tls);
}

base::Task<base::Result<ServerIo>> connect_within(const Rendezvous& rv, std::chrono::milliseconds limit,
                                                  const Timings& t) {
  auto r = co_await (connect(rv, t) || t.clock->sleep(limit));
  if (r.index() != 0) co_return base::fail(timed_out());
  co_return std::move(std::get<0>(r));
}

}  // namespace core::route::punch
