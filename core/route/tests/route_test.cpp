// Punch packets, the near test, target lists, the hole punch against scripted UDP peers on
// loopback, the connection trace on virtual time and the error codes.
#include <gtest/gtest.h>

#include "base/address.hpp"
#include "base/short_code.hpp"

#include <map>
#include <set>
#include <thread>

#include "core/route/trace.hpp"
#include "core/route/ladder.hpp"
#include "core/route/punch.hpp"
#include "core/net/quic.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "core/net/transport.hpp"
#include "proto/frame.hpp"
#include "proto/secure.hpp"

using namespace std::chrono_literals;
using asio::ip::udp;
using core::route::punch::packet;
using proto::Role;
using proto::UdpKind;

namespace {

udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

template <typename T>
T run1(asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr err;
  auto body = [&out](base::Task<T> t) -> base::Task<void> { out.emplace(co_await std::move(t)); };
  asio::co_spawn(io, body(std::move(task)), [&](std::exception_ptr e) { err = e; });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

const proto::Token token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Packets, near test, targets

TEST(PunchPacket, LayoutAndParse) {
  auto p = packet(UdpKind::PunchAck, Role::Host, token);
  const std::uint8_t head[] = {0x00, 0x51, 0x5A, 0x31, 3, 1};
  ASSERT_EQ(p.size(), 22u);
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), p.begin() + 6));
  for (auto kind : {UdpKind::Probe, UdpKind::Punch, UdpKind::PunchAck, UdpKind::RelayProbe})
    for (auto role : {Role::Viewer, Role::Host}) {
      auto q = core::route::punch::parse(packet(kind, role, token));
      ASSERT_TRUE(q);
      EXPECT_EQ(q->kind, kind);
      EXPECT_EQ(q->role, role);
      EXPECT_EQ(q->token, token);
    }
  EXPECT_EQ(packet(UdpKind::Probe, Role::Viewer, token)[4], 1);
  EXPECT_EQ(packet(UdpKind::RelayProbe, Role::Viewer, token)[4], 4);
}

TEST(PunchPacket, MalformedIsRefused) {
  struct Row {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    std::size_t length;
  };
  const Row rows[] = {
      {"kind 0", 4, 0, 22}, {"kind 5", 4, 5, 22},   {"role 2", 5, 2, 22},        {"magic", 0, 1, 22},
      {"magic letter", 2, 'z', 22}, {"short", 0, 0, 21}, {"long", 0, 0, 23},
  };
  for (const auto& r : rows) {
    std::vector<std::uint8_t> d(r.length, 0);
    auto p = packet(UdpKind::Punch, Role::Viewer, token);
    std::copy(p.begin(), p.begin() + std::min<std::size_t>(22, r.length), d.begin());
    if (r.length == 22) d[r.at] = r.value;
    EXPECT_FALSE(core::route::punch::parse(d)) << r.what;
  }
}

TEST(PunchNear, Ranges) {
  struct Row {
    const char* ip;
    bool near;
  };
  const Row rows[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
      {"172.15.0.1", false},  {"192.168.1.20", true}, {"192.169.0.1", false},  {"127.0.0.1", true},
      {"169.254.3.4", true},  {"203.0.113.5", false}, {"8.8.8.8", false},      {"fe80::1", true},
      {"febf::1", true},      {"fec0::1", false},     {"fc00::1", true},       {"fdff::1", true},
      {"::1", true},          {"2001:db8::1", false}, {"::ffff:192.168.1.1", false}, {"::ffff:127.0.0.1", false},
  };
  for (const auto& r : rows) EXPECT_EQ(core::route::punch::is_near(ep(r.ip, 1)), r.near) << r.ip;
}

TEST(PunchTargets, PublicFirstSkipsUnparsableKeepsDuplicates) {
  auto t = core::route::punch::targets_from("203.0.113.5:4000", {"192.168.1.20:4000", "nonsense", "[fe80::1]:7", "1.2.3.4",
                                                           "1.2.3.4:70000", "::1:5", "192.168.1.20:4000"});
  std::vector<udp::endpoint> want{ep("203.0.113.5", 4000), ep("192.168.1.20", 4000), ep("fe80::1", 7),
                                  ep("192.168.1.20", 4000)};
  EXPECT_EQ(t, want);
  EXPECT_TRUE(core::route::punch::targets_from("", {}).empty());
  EXPECT_EQ(core::route::punch::text(std::vector<udp::endpoint>{ep("1.2.3.4", 5), ep("::1", 6)}), "[1.2.3.4:5, [::1]:6]");
}

// The host punches at most 16 distinct candidates of an introduction, the server-seen address first.
TEST(PunchTargets, HostBoundsTheViewersCandidates) {
  auto nth = [](int i) { return fmt::format("10.0.{}.{}:4000", i / 250, i % 250 + 1); };
  auto locals = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(nth(i));
    return out;
  };
  auto addr = [&](int i) {
    auto a = base::parse_socket_address(nth(i));
    return udp::endpoint(a->address, a->port);
  };
  const std::string seen = "203.0.113.5:4000";
  struct Row {
    const char* name;
    std::string public_addr;
    std::vector<std::string> local;
    std::size_t targets;
    std::size_t cut;
    std::string summary;  // of the cut list
  };
  auto dups = locals(3);
  dups.insert(dups.end(), {nth(1), nth(0), seen, nth(2)});
  auto with_seen = locals(20);
  with_seen.insert(with_seen.begin() + 18, seen);
  const Row rows[] = {
      {"none", "", {}, 0, 0, "[]"},
      {"one", seen, {}, 1, 0, "[]"},
      {"sixteen", seen, locals(15), 16, 0, "[]"},
      {"seventeen", seen, locals(16), 16, 1, "[10.0.0.16:4000]"},
      {"five hundred", seen, locals(499), 16, 484,
       "[10.0.0.16:4000, 10.0.0.17:4000, 10.0.0.18:4000] and 481 more"},
      {"duplicates count once", seen, dups, 4, 0, "[]"},
      {"the server-seen address among the candidates", seen, with_seen, 16, 5,
       "[10.0.0.16:4000, 10.0.0.17:4000, 10.0.0.18:4000] and 2 more"},
      {"an unreadable server-seen address", "nonsense", locals(17), 16, 1, "[10.0.0.17:4000]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = core::route::punch::bounded_targets(r.public_addr, r.local);
    EXPECT_EQ(b.targets.size(), r.targets);
    EXPECT_EQ(b.cut.size(), r.cut);
    EXPECT_EQ(core::route::punch::summary(b.cut), r.summary);
    if (!r.public_addr.empty() && r.public_addr != "nonsense") {
      ASSERT_FALSE(b.targets.empty());
      EXPECT_EQ(core::route::punch::text(b.targets.front()), r.public_addr);
    } else if (!r.local.empty()) {
      EXPECT_EQ(b.targets.front(), addr(0));
    }
    std::set<udp::endpoint> distinct(b.targets.begin(), b.targets.end());
    distinct.insert(b.cut.begin(), b.cut.end());
    EXPECT_EQ(distinct.size(), b.targets.size() + b.cut.size()) << "an address twice";
  }
}

// ---------------------------------------------------------------------------------------------
// The hole punch against scripted peers: peer 0 is near (127.0.0.1), peers 1 and 2 are far
// (127.0.0.2, 127.0.0.3) for the near test of these scenarios.

namespace {

struct Send {
  Send(int at, int p, UdpKind k, std::optional<Role> r = std::nullopt, bool wrong = false,
       std::vector<std::uint8_t> bytes = {})
      : at_ms(at), peer(p), kind(k), role(r), wrong_token(wrong), raw(std::move(bytes)) {}
  int at_ms;
  int peer;
  UdpKind kind;
  std::optional<Role> role;  // absent: the role of the punching side's peer
  bool wrong_token;
  std::vector<std::uint8_t> raw;  // sent instead of a packet when set
};

struct Scenario {
  const char* name;
  Role role;
  std::vector<int> targets;  // peers
  int fillers = 0;           // unused addresses appended to the targets
  std::vector<Send> sends;
  int expect = -1;  // the peer returned; -1: P2pFailed
  std::vector<int> acked;       // peers that must receive a PunchAck
  std::vector<int> not_acked;   // peers that must receive none
  std::vector<int> punched;     // peers that must receive a Punch
  std::vector<int> not_punched; // peers that must receive none
  std::chrono::milliseconds grace = 300ms;
  std::chrono::milliseconds limit = 1500ms;
};

bool test_near(const udp::endpoint& e) { return e.address() == asio::ip::make_address("127.0.0.1"); }

struct Peer {
  udp::socket socket;
  std::map<UdpKind, int> got;
};

base::Task<void> listen(Peer& p) {
  std::array<std::uint8_t, 1500> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await p.socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !p.socket.is_open()) co_return;
    if (ec) continue;
    if (auto q = core::route::punch::parse(std::span<const std::uint8_t>(buf.data(), n))) ++p.got[q->kind];
  }
}

base::Task<void> play(Peer& p, Send s, udp::endpoint to, Role peer_role) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(s.at_ms));
  co_await timer.async_wait(asio::use_awaitable);
  auto tok = token;
  if (s.wrong_token) tok[0] ^= 1;
  std::vector<std::uint8_t> bytes = s.raw;
  if (bytes.empty()) {
    auto pk = packet(s.kind, s.role.value_or(peer_role), tok);
    bytes.assign(pk.begin(), pk.end());
  }
  co_await p.socket.async_send_to(asio::buffer(bytes), to, asio::use_awaitable);
}

}  // namespace

TEST(Punch, Scenarios) {
  auto raw = [](std::size_t n, std::size_t at, std::uint8_t v) {
    auto pk = packet(UdpKind::Punch, Role::Host, token);
    std::vector<std::uint8_t> d(n, 0);
    std::copy(pk.begin(), pk.begin() + std::min<std::size_t>(n, 22), d.begin());
    if (at < n) d[at] = v;
    return d;
  };
  const Scenario rows[] = {
      {"viewer acks every punch and ends with the first ack", Role::Viewer, {1}, 0,
       {{20, 1, UdpKind::Punch}, {120, 1, UdpKind::PunchAck}}, 1, {1}, {}, {1}, {}},
      {"viewer ignores echoes, foreign tokens, probes and bytes, then gives up", Role::Viewer, {1}, 0,
       {{20, 1, UdpKind::PunchAck, Role::Viewer},
        {40, 1, UdpKind::PunchAck, std::nullopt, true},
        {50, 1, UdpKind::Probe},
        {60, 1, UdpKind::Punch, std::nullopt, false, raw(22, 4, 0)},
        {70, 1, UdpKind::Punch, std::nullopt, false, raw(22, 4, 5)},
        {80, 1, UdpKind::Punch, std::nullopt, false, raw(22, 5, 2)},
        {90, 1, UdpKind::Punch, std::nullopt, false, raw(1600, 30, 0)}},
       -1, {}, {1}, {1}, {}, 300ms, 600ms},
      {"host: a near punch within the grace wins over an earlier far one", Role::Host, {0, 1}, 0,
       {{20, 1, UdpKind::Punch}, {120, 0, UdpKind::Punch}}, 0, {0}, {1}, {0, 1}, {}},
      {"host: a far punch is answered after the grace", Role::Host, {0, 1}, 0,
       {{20, 1, UdpKind::Punch}, {40, 2, UdpKind::Punch}}, 1, {1}, {0, 2}, {}, {}},
      {"host: a pending far address is answered at the deadline", Role::Host, {0, 1}, 0,
       {{20, 1, UdpKind::Punch}}, 1, {1}, {0}, {}, {}, 5000ms, 400ms},
      {"host without a near target answers the first punch, and learns its source", Role::Host, {1}, 0,
       {{20, 2, UdpKind::Punch}}, 2, {2}, {1}, {1, 2}, {}},
      {"host ignores acks and probes and gives up", Role::Host, {1}, 0,
       {{20, 1, UdpKind::PunchAck}, {30, 1, UdpKind::Probe}, {40, 1, UdpKind::RelayProbe}},
       -1, {}, {1}, {1}, {}, 300ms, 500ms},
      {"viewer learns an unknown source while below sixteen targets", Role::Viewer, {1}, 14,
       {{20, 2, UdpKind::Punch}, {200, 2, UdpKind::PunchAck}}, 2, {2}, {}, {2}, {}},
      {"viewer with sixteen targets handles but does not learn", Role::Viewer, {1}, 15,
       {{20, 2, UdpKind::Punch}, {200, 2, UdpKind::PunchAck}}, 2, {2}, {}, {}, {2}},
      {"no targets fails at once", Role::Viewer, {}, 0, {}, -1, {}, {}, {}, {}},
  };
  const char* ips[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    udp::socket me(io, ep("127.0.0.1", 0));
    std::vector<std::unique_ptr<Peer>> peers;
    for (auto ip : ips) peers.push_back(std::make_unique<Peer>(Peer{udp::socket(io, ep(ip, 0)), {}}));
    std::vector<udp::endpoint> targets;
    for (int i : row.targets) targets.push_back(peers[i]->socket.local_endpoint());
    for (int i = 0; i < row.fillers; ++i) targets.push_back(ep("127.0.0.9", static_cast<std::uint16_t>(9 + i)));
    Role peer_role = row.role == Role::Host ? Role::Viewer : Role::Host;
    for (auto& p : peers) asio::co_spawn(io, listen(*p), asio::detached);
    for (const auto& s : row.sends)
      asio::co_spawn(io, play(*peers[s.peer], s, me.local_endpoint(), peer_role), asio::detached);
    core::route::punch::Timings t;
    t.punch_period = 20ms;
    t.punch_limit = row.limit;
    t.grace = row.grace;
    auto body = [&]() -> base::Task<base::Result<udp::endpoint>> {
      auto r = co_await core::route::punch::punch_with(me, targets, token, row.role, test_near, t);
      // Let the last answers arrive, then stop the peers.
      asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
      co_await settle.async_wait(asio::use_awaitable);
      for (auto& p : peers) p->socket.close();
      co_return r;
    };
    std::vector<udp::endpoint> addrs;
    for (auto& p : peers) addrs.push_back(p->socket.local_endpoint());
    auto r = run1(io, body());
    if (row.expect < 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::transport::is_p2p_failed(r.error()));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, addrs[row.expect]);
    }
    for (int i : row.acked) EXPECT_GT(peers[i]->got[UdpKind::PunchAck], 0) << "peer " << i;
    for (int i : row.not_acked) EXPECT_EQ(peers[i]->got[UdpKind::PunchAck], 0) << "peer " << i;
    for (int i : row.punched) EXPECT_GT(peers[i]->got[UdpKind::Punch], 0) << "peer " << i;
    for (int i : row.not_punched) EXPECT_EQ(peers[i]->got[UdpKind::Punch], 0) << "peer " << i;
  }
}

TEST(Punch, ProbeWhileSendsUntilTheWaitEnds) {
  asio::io_context io;
  udp::socket me(io, ep("127.0.0.1", 0));
  Peer server{udp::socket(io, ep("127.0.0.1", 0)), {}};
  asio::co_spawn(io, listen(server), asio::detached);
  core::route::punch::Timings t;
  t.probe_period = 20ms;
  auto body = [&]() -> base::Task<int> {
    auto wait = []() -> base::Task<int> {
      asio::steady_timer w(co_await asio::this_coro::executor, 210ms);
      co_await w.async_wait(asio::use_awaitable);
      co_return 7;
    };
    int v = co_await core::route::punch::probe_while(me, server.socket.local_endpoint(), token, Role::Host, wait(), t);
    asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    server.socket.close();
    co_return v;
  };
  EXPECT_EQ(run1(io, body()), 7);
  // About eleven probes; a loaded machine may send fewer, never more than the period allows.
  EXPECT_GE(server.got[UdpKind::Probe], 2);
  EXPECT_LE(server.got[UdpKind::Probe], 12);
  EXPECT_EQ(server.got.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The ladder's direct rung against a scripted peer on loopback

namespace {

// A connection step that waits until the peer has `n` acknowledgements (at most 5 s), then fails
// with a plain error, which ends the ladder.
base::Task<base::Result<core::quic::Connection>> until_acked(Peer* p, std::size_t n) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && std::size_t(p->got[UdpKind::PunchAck]) < n; ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return base::fail("stop here");
}

base::Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

core::route::ladder::Side host_side(std::function<base::Task<base::Result<core::quic::Connection>>()> connection) {
  core::route::ladder::Side side;
  side.role = Role::Host;
  side.endpoint = [](udp::socket s) { return core::transport::host_endpoint(std::move(s)); };
  side.tunnel_endpoint = [](std::shared_ptr<core::transport::DatagramSocket> s, asio::any_io_executor ex) {
    return core::transport::host_endpoint_on(std::move(s), std::move(ex));
  };
  side.connection = [connection](core::quic::Endpoint&, udp::endpoint) { return connection(); };
  return side;
}

// A server address where nothing answers; relays are not tried in these cases.
core::Rendezvous nowhere(asio::ip::tcp::acceptor& a) {
  auto at = a.local_endpoint();
  return core::Rendezvous{udp::endpoint(at.address(), at.port()), at, std::nullopt};
}

}  // namespace

// The host answers a punch with three PunchAcks 30 ms apart, the second and third while it is
// already accepting; when the route opening ends first, the rest are not sent.
TEST(Ladder, HostSendsItsPunchAcksWhileItAccepts) {
  struct Row {
    const char* name;
    std::size_t wait_for;  // the connection step returns once the viewer has this many acks
    std::size_t acks;
  };
  const Row rows[] = {{"accepting takes a while", 3, 3}, {"the opening ends at once", 0, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    asio::ip::tcp::acceptor server(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket me(io, ep("127.0.0.1", 0));
    auto to_me = me.local_endpoint();
    Peer viewer{udp::socket(io, ep("127.0.0.1", 0)), {}};
    asio::co_spawn(io, listen(viewer), asio::detached);
    core::route::punch::Timings t;
    t.punch_limit = 5s;
    auto side = host_side([&viewer, n = r.wait_for] { return until_acked(&viewer, n); });
    auto body = [&]() -> base::Task<base::Result<core::route::ladder::Path>> {
      auto punch = packet(UdpKind::Punch, Role::Viewer, token);
      co_await viewer.socket.async_send_to(asio::buffer(punch), to_me, asio::use_awaitable);
      std::vector<udp::endpoint> targets(1, viewer.socket.local_endpoint());
      auto path = co_await core::route::ladder::climb(side, std::move(me), std::move(targets), nowhere(server),
                                                      proto::SigningKey::generate(), token, t);
      co_await pause(200ms);  // what the tail would still send arrives by now
      viewer.socket.close();
      co_return path;
    };
    auto path = run1(io, body());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "stop here");
    EXPECT_EQ(std::size_t(viewer.got[UdpKind::PunchAck]), r.acks);
  }
}

// An endpoint that cannot be made over the punched socket is no fault of the path: its error
// comes back and no relay is asked for, on either side.
TEST(Ladder, AnEndpointThatCannotBeMadeAfterAPunchEndsTheLadder) {
  for (auto role : {Role::Viewer, Role::Host}) {
    SCOPED_TRACE(role == Role::Host ? "host" : "viewer");
    asio::io_context io;
    asio::ip::tcp::acceptor server(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket me(io, ep("127.0.0.1", 0));
    auto to_me = me.local_endpoint();
    udp::socket peer(io, ep("127.0.0.1", 0));
    core::route::diag::ConnectTrace trace;
    core::route::ladder::Side side;
    side.role = role;
    side.endpoint = [](udp::socket) -> base::Result<core::quic::Endpoint> { return base::fail("no endpoint here"); };
    side.tunnel_endpoint = [](std::shared_ptr<core::transport::DatagramSocket>,
                              asio::any_io_executor) -> base::Result<core::quic::Endpoint> {
      return base::fail("no tunnel endpoint here");
    };
    side.connection = [](core::quic::Endpoint&, udp::endpoint) -> base::Task<base::Result<core::quic::Connection>> {
      ADD_FAILURE() << "no connection without an endpoint";
      return until_acked(nullptr, 0);
    };
    side.trace = &trace;
    side.relays = core::route::ladder::Side::Relays{};
    core::route::punch::Timings t;
    t.punch_limit = 5s;
    t.relay_connect = 1s;
    auto body = [&]() -> base::Task<base::Result<core::route::ladder::Path>> {
      // The peer's answer that completes the punch: a PunchAck for a viewer, a Punch for a host.
      auto answer = packet(role == Role::Viewer ? UdpKind::PunchAck : UdpKind::Punch,
                           role == Role::Viewer ? Role::Host : Role::Viewer, token);
      co_await peer.async_send_to(asio::buffer(answer), to_me, asio::use_awaitable);
      std::vector<udp::endpoint> targets(1, peer.local_endpoint());
      co_return co_await core::route::ladder::climb(side, std::move(me), std::move(targets), nowhere(server),
                                                    proto::SigningKey::generate(), token, t);
    };
    auto path = run1(io, body());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "no endpoint here");
    server.non_blocking(true);
    asio::ip::tcp::socket dialled(io);
    boost::system::error_code ec;
    server.accept(dialled, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a relay was asked for";
  }
}

// ---------------------------------------------------------------------------------------------
// Connection trace on virtual time

TEST(ConnectTrace, Reports) {
  using core::route::diag::ConnectTrace;
  namespace d = core::route::diag;
  struct Step {
    int advance_ms;
    int enter;  // -1: none
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    int tail_ms;
    const char* outcome;
    std::uint8_t stage;
    std::array<std::optional<std::uint32_t>, 7> phases;
    std::uint32_t total;
  };
  const Row rows[] = {
      {"ok right after creation", {}, 5, "ok", d::done, {5, {}, {}, {}, {}, {}, {}}, 5},
      {"failure while punching", {{10, d::introduce}, {20, d::direct}}, 30, "p2p_failed", d::direct,
       {10, 20, 30, {}, {}, {}, {}}, 60},
      {"server entered again keeps one value", {{10, d::server}}, 5, "ok", d::done, {15, {}, {}, {}, {}, {}, {}}, 15},
      {"approval is reported but not counted",
       {{1, d::introduce}, {2, d::direct}, {3, d::handshake}, {4, d::approval}, {100, d::first_frame}}, 7, "ok",
       d::done, {1, 2, 3, {}, 4, 100, 7}, 17},
      {"relay phase then failure", {{1, d::introduce}, {1, d::direct}, {8000, d::relay}}, 50, "relay_denied", d::relay,
       {1, 1, 8000, 50, {}, {}, {}}, 8052},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::VirtualClock clock;
    ConnectTrace trace(clock);
    for (const auto& s : r.steps) {
      clock.advance(std::chrono::milliseconds(s.advance_ms));
      trace.enter(static_cast<std::uint8_t>(s.enter));
    }
    clock.advance(std::chrono::milliseconds(r.tail_ms));
    auto rep = trace.finish(r.outcome);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->outcome, r.outcome);
    EXPECT_EQ(rep->stage, r.stage);
    EXPECT_EQ(rep->phases, r.phases);
    EXPECT_EQ(rep->total_ms, r.total);
    EXPECT_EQ(rep->route, d::no_route);
    EXPECT_FALSE(rep->relay_error);
  }
}

TEST(ConnectTrace, AfterFinishAndSaturation) {
  namespace d = core::route::diag;
  base::VirtualClock clock;
  d::ConnectTrace trace(clock);
  trace.set_route(d::route_lan);
  trace.set_relay_error("relay_denied");
  trace.set_relay_error("udp_relay_unavailable");
  trace.set_retried(true);
  clock.advance(std::chrono::milliseconds(5'000'000'000LL));  // beyond 32 bits of milliseconds
  trace.enter(d::introduce);
  clock.advance(std::chrono::milliseconds(5'000'000'000LL));
  trace.enter(d::introduce);  // the current phase again: adds, saturating
  auto rep = trace.finish("timeout");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->phases[d::server], 4294967295u);
  EXPECT_EQ(rep->phases[d::introduce], 4294967295u);
  EXPECT_EQ(rep->total_ms, 4294967295u);
  EXPECT_EQ(rep->stage, d::introduce);
  EXPECT_EQ(rep->route, d::route_lan);
  EXPECT_EQ(rep->relay_error, "udp_relay_unavailable");
  EXPECT_TRUE(rep->retried);
  EXPECT_FALSE(rep->unattended);

  clock.advance(10ms);
  trace.enter(d::relay);
  EXPECT_FALSE(trace.finish("ok"));
  trace.set_route(d::route_relay);
  auto s = trace.snapshot();
  EXPECT_EQ(s.current, d::introduce);
  EXPECT_FALSE(s.phases[d::relay]);
  EXPECT_EQ(s.route, d::route_relay);

  EXPECT_EQ(d::phase_name(d::first_frame), "first_frame");
  EXPECT_EQ(d::phase_name(d::done), "done");
  EXPECT_EQ(d::route_name(d::route_direct), "direct");
  EXPECT_EQ(d::route_name(d::no_route), "");
}

// ---------------------------------------------------------------------------------------------
// Error codes

TEST(ErrorCode, Table) {
  using proto::ServerError;
  using proto::secure::AuthError;
  auto server = [](ServerError e) { return core::route::punch::server_error(e).context("relay answer").context("open"); };
  auto auth = [](AuthError e) { return proto::secure::auth_error(e).context("handshake"); };
  auto os = [](std::errc e) { return base::Error(std::make_error_code(e)).context("connect server 1.2.3.4:5"); };
  auto boost_io = [](boost::system::error_code ec) { return proto::frame::stream_error(ec).context("read"); };
  struct Row {
    base::Error error;
    const char* code;
  };
  const Row rows[] = {
      {server(ServerError::VersionMismatch), "version_mismatch"},
      {server(ServerError::BadProof), "bad_proof"},
      {server(ServerError::HostOffline), "host_offline"},
      {server(ServerError::Timeout), "timeout"},
      {server(ServerError::UnknownToken), "unknown_token"},
      {server(ServerError::RateLimited), "rate_limited"},
      {server(ServerError::Protocol), "protocol"},
      {server(ServerError::Internal), "unknown"},
      {server(ServerError::RelayDenied), "relay_denied"},
      {server(ServerError::Replaced), "replaced"},
      {server(ServerError::UdpRelayUnavailable), "udp_relay_unavailable"},
      {auth(AuthError::WrongPassword), "wrong_password"},
      {auth(AuthError::Busy), "busy"},
      {auth(AuthError::LockedOut), "locked_out"},
      {auth(AuthError::Rejected), "rejected"},
      {auth(AuthError::NoAnswer), "no_answer"},
      {auth(AuthError::TryLater), "try_later"},
      {auth(AuthError::BadIdentity), "bad_identity"},
      {auth(AuthError::PasswordOnly), "password_only"},
      {auth(AuthError::AccessDenied), "access_denied"},
      {core::transport::p2p_failed().context("open route"), "p2p_failed"},
      {core::transport::p2p_failed(base::Error("handshake failed")), "p2p_failed"},
      {base::Error(make_error_code(core::quic::Errc::application_closed)).context("read stream"), "connection_lost"},
      {base::Error(make_error_code(core::quic::Errc::stream_reset)), "connection_lost"},
      {base::Error(make_error_code(core::TlsError::BadCertificate), "invalid peer certificate").context("tls"),
       "server_untrusted"},
      {os(std::errc::connection_refused), "server_unreachable"},
      {os(std::errc::host_unreachable), "server_unreachable"},
      {os(std::errc::network_unreachable), "server_unreachable"},
      {os(std::errc::timed_out), "server_unreachable"},
      {core::route::punch::timed_out().context("relay challenge timeout"), "server_unreachable"},
      {os(std::errc::connection_reset), "connection_lost"},
      {os(std::errc::connection_aborted), "connection_lost"},
      {os(std::errc::not_connected), "connection_lost"},
      {boost_io(asio::error::eof), "connection_lost"},
      {boost_io(asio::error::connection_refused), "server_unreachable"},
      {boost_io(asio::error::connection_reset), "connection_lost"},
      {os(std::errc::permission_denied), "unknown"},
      {base::Error("expected challenge"), "unknown"},
      {base::Error(), "unknown"},
  };
  for (const auto& r : rows) EXPECT_EQ(base::short_code(r.error), r.code) << r.error.message();
}

namespace {

// A category that base knows nothing of gives its own codes, in either pass.
enum class Gadget { jammed = 1, forged = 2, quiet = 3 };
class GadgetCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "gadget"; }
  std::string message(int) const override { return "gadget"; }
  std::string_view short_code(int v) const override { return v == 1 ? "gadget_jammed" : ""; }
};
class SealCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "seal"; }
  std::string message(int) const override { return "seal"; }
  std::string_view short_code(int) const override { return "seal_broken"; }
  Pass pass() const override { return Pass::certificate; }
};
const GadgetCategory gadget_category;
const SealCategory seal_category;

}  // namespace

TEST(ErrorCode, CategoriesGiveTheirOwnCodes) {
  auto gadget = [](int v) { return std::error_code(v, gadget_category); };
  auto seal = std::error_code(1, seal_category);
  struct Row {
    const char* name;
    base::Error error;
    std::string_view code;
  };
  const Row rows[] = {
      {"typed", base::Error(gadget(1), "jammed").context("use gadget"), "gadget_jammed"},
      {"a value without a code", base::Error(gadget(3), "quiet"), "unknown"},
      {"typed deep beneath an OS error",
       base::Error(gadget(1), "jammed").context(std::make_error_code(std::errc::connection_reset), "reset"),
       "gadget_jammed"},
      {"certificate pass", base::Error(seal, "broken").context("tls"), "seal_broken"},
      {"a typed code wins over a certificate failure nearer the surface",
       base::Error(gadget(1), "jammed").context(seal, "broken"), "gadget_jammed"},
      {"a certificate failure wins over an OS error",
       base::Error(std::make_error_code(std::errc::timed_out)).context(seal, "broken"), "seal_broken"},
      {"a value without a code leaves the OS error",
       base::Error(gadget(2), "forged").context(std::make_error_code(std::errc::timed_out), "late"),
       "server_unreachable"},
  };
  for (const auto& r : rows) EXPECT_EQ(base::short_code(r.error), r.code) << r.name;
}

TEST(ErrorCode, RefusedServerLink) {
  asio::io_context io;
  // A port with nothing behind it: bind, note the port, close.
  std::uint16_t port;
  {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  core::Rendezvous rv{udp::endpoint(asio::ip::address_v4::loopback(), port),
                      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), std::nullopt};
  auto r = run1(io, core::connect_with(rv, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::short_code(r.error()), "server_unreachable") << r.error().message();
}
