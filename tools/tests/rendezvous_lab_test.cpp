// Conversations with rendezvous-lab over real loopback sockets, written with the project's own
// codec: each row is a list of client steps (send, expect an answer, probe over UDP, ...).
#include "tools/rendezvous-lab/lab.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <thread>

#include "base/address.hpp"
#include "base/clock.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using proto::PeerToServer;
using proto::Role;
using proto::ServerError;
using proto::ServerToPeer;
using proto::codec::Bytes;

namespace {

using tl_test::run;

// What one read from a link gave: a message, a timeout, or the link's end (with the error).
struct Read {
  std::optional<ServerToPeer> msg;
  bool timed_out = false;
  std::string error;
};

// The client side of a conversation: numbered links, three keys ('A', 'B', 'C'), a UDP probe
// socket and a UDP relay socket per role, and what the server said that later steps need.
struct Ctx {
  tools::Lab& lab;
  asio::io_context io;
  std::map<int, core::ServerIo> links;
  std::map<int, std::string> link_addr;   // each link's local address
  std::map<char, proto::SigningKey> keys;
  std::map<int, proto::id::Nonce> nonce;  // last challenge per link
  std::map<int, std::uint64_t> id;        // last Registered per link
  std::optional<proto::Token> token;      // last Token or Incoming
  udp::socket probe_socket[2]{udp::socket(io), udp::socket(io)};
  udp::socket relay_socket[2]{udp::socket(io), udp::socket(io)};

  explicit Ctx(tools::Lab& l) : lab(l) {
    for (char k : {'A', 'B', 'C'}) keys.emplace(k, proto::SigningKey::generate());
    for (auto* s : {&probe_socket[0], &probe_socket[1], &relay_socket[0], &relay_socket[1]}) {
      s->open(udp::v4());
      s->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
  }

  core::ServerIo& link(int n) {
    auto it = links.find(n);
    if (it != links.end()) return it->second;
    // A loopback server is reached by plain TCP.
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lab.port()));
    auto local = s.local_endpoint();
    link_addr[n] = base::endpoint_text(local.address(), local.port());
    return links.emplace(n, core::ServerIo(std::move(s))).first->second;
  }

  proto::Key32 pub(char k) { return keys.at(k).public_key(); }
  std::uint64_t id_of(char k) {
    auto v = lab.id_of(pub(k));
    return v ? *v : 0;
  }

  void send_raw(int n, const Bytes& bytes) {
    auto& l = link(n);
    auto [ec, sent] = run(io, asio::async_write(l, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)));
    ASSERT_FALSE(ec) << ec.message();
  }
  void send(int n, const PeerToServer& msg) {
    auto body = proto::codec::encode(msg);
    auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
    Bytes f(prefix.begin(), prefix.end());
    f.insert(f.end(), body.begin(), body.end());
    send_raw(n, f);
  }

  Read read(int n, std::chrono::milliseconds limit) {
    auto& l = link(n);
    return run(io, [&]() -> base::Task<Read> {
      asio::steady_timer t(io, limit);
      auto r = co_await (proto::frame::read_msg(l) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      Read out;
      if (r.index() == 1) {
        out.timed_out = true;
      } else if (auto& m = std::get<0>(r); m) {
        out.msg = *m;
        if (auto* c = m->get_if<ServerToPeer::Challenge>()) nonce[n] = c->nonce;
        if (auto* t2 = m->get_if<ServerToPeer::Token>()) token = t2->token;
        if (auto* i = m->get_if<ServerToPeer::Incoming>()) token = i->token;
        if (auto* g = m->get_if<ServerToPeer::Registered>()) id[n] = g->id;
      } else {
        out.error = m.error().message();
      }
      co_return out;
    }());
  }

  void udp_send(udp::socket& s, const Bytes& d) {
    s.send_to(asio::buffer(d), udp::endpoint(asio::ip::make_address("127.0.0.1"), lab.port()));
  }
  Bytes punch_packet(std::uint8_t kind, Role role) {
    Bytes p{0x00, 0x51, 0x5A, 0x31, kind, static_cast<std::uint8_t>(role)};
    auto t = token.value_or(proto::Token{});
    p.insert(p.end(), t.begin(), t.end());
    return p;
  }
  // One datagram on `s` within `limit`, or nothing.
  std::optional<Bytes> udp_recv(udp::socket& s, std::chrono::milliseconds limit) {
    return run(io, [&]() -> base::Task<std::optional<Bytes>> {
      asio::steady_timer t(io, limit);
      Bytes buf(2048);
      udp::endpoint from;
      auto r = co_await (s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return std::nullopt;
      auto [ec, n] = std::get<0>(r);
      if (ec) co_return std::nullopt;
      buf.resize(n);
      co_return buf;
    }());
  }
  std::string local_text(udp::socket& s) {
    auto ep = s.local_endpoint();
    return base::endpoint_text(ep);
  }
};

using Action = std::function<void(Ctx&)>;

// ---- client steps ------------------------------------------------------------------------

Action send(int n, std::function<PeerToServer(Ctx&)> make) {
  return [=](Ctx& c) { c.send(n, make(c)); };
}
Action send(int n, PeerToServer msg) {
  return [=](Ctx& c) { c.send(n, msg); };
}
Action raw(int n, Bytes bytes) {
  return [=](Ctx& c) { c.send_raw(n, bytes); };
}
Action hello(int n, char k) {
  return send(n, [=](Ctx& c) { return PeerToServer(PeerToServer::Hello{2, c.pub(k)}); });
}
Action prove(int n, char k) {
  return send(n, [=](Ctx& c) {
    return PeerToServer(PeerToServer::Proof{proto::id::sign_registration(c.keys.at(k), c.nonce.at(n))});
  });
}
const std::vector<std::string> viewer_candidates{"10.0.0.5:4000", "192.168.1.5:4000"};
const std::vector<std::string> host_candidates{"10.0.0.6:5000"};
// Viewer `v` asks for the host with key `h`.
Action connect(int n, char v, char h) {
  return send(n, [=](Ctx& c) {
    return PeerToServer(PeerToServer::ConnectV2{2, c.id_of(h), viewer_candidates, c.pub(v)});
  });
}
Action answer(int n) {
  return send(n, [=](Ctx& c) { return PeerToServer(PeerToServer::Answer{c.token.value(), host_candidates}); });
}
Action relay(int n, Role role) {
  return send(n, [=](Ctx& c) {
    return PeerToServer(PeerToServer::Relay{c.token.value(), static_cast<std::uint8_t>(role), std::nullopt});
  });
}
Action tcp_relay(int n, Role role, char k) {
  return send(n, [=](Ctx& c) {
    return PeerToServer(PeerToServer::TcpRelay{c.token.value(), static_cast<std::uint8_t>(role), c.pub(k), "lab"});
  });
}
Action probe(Role role) {
  return [=](Ctx& c) { c.udp_send(c.probe_socket[int(role)], c.punch_packet(1, role)); };
}
Action relay_probe(Role role) {
  return [=](Ctx& c) { c.udp_send(c.relay_socket[int(role)], c.punch_packet(4, role)); };
}
Action close_link(int n) {
  return [=](Ctx& c) {
    c.links.erase(n);
    c.io.restart();
    c.io.poll();  // the close runs on the link's strand
  };
}

// ---- expectations -------------------------------------------------------------------------

constexpr auto answer_limit = 10000ms;

template <typename T>
Action expect(int n, std::function<void(Ctx&, const T&)> check = {}) {
  return [=](Ctx& c) {
    auto r = c.read(n, answer_limit);
    ASSERT_TRUE(r.msg) << "link " << n << ": " << (r.timed_out ? "no answer" : r.error);
    auto* m = r.msg->template get_if<T>();
    ASSERT_TRUE(m) << "link " << n << " got " << proto::codec::debug_string(*r.msg);
    if (check) check(c, *m);
  };
}
Action expect_error(int n, ServerError e) {
  return expect<ServerToPeer::Error>(n, [=](Ctx&, const ServerToPeer::Error& got) {
    EXPECT_EQ(got.value, e) << proto::server_error_text(got.value);
  });
}
// The server ends the link (after whatever it sent before).
Action expect_closed(int n) {
  return [=](Ctx& c) {
    auto r = c.read(n, answer_limit);
    EXPECT_FALSE(r.msg) << "link " << n << " got " << proto::codec::debug_string(*r.msg);
    EXPECT_FALSE(r.timed_out) << "link " << n << " stayed open";
  };
}
Action expect_read_error(int n, std::string message) {
  return [=](Ctx& c) {
    auto r = c.read(n, answer_limit);
    EXPECT_EQ(r.error, message);
  };
}
Action expect_silence(int n) {
  return [=](Ctx& c) {
    auto r = c.read(n, 300ms);
    EXPECT_TRUE(r.timed_out) << "link " << n << ": " << (r.msg ? proto::codec::debug_string(*r.msg) : r.error);
  };
}
Action expect_registered_as(int n, char k) {
  return expect<ServerToPeer::Registered>(n, [=](Ctx& c, const ServerToPeer::Registered& r) {
    EXPECT_EQ(r.id, c.id_of(k));
    EXPECT_EQ(proto::id::format_id(r.id).size(), 11u) << "nine digits, two hyphens";
  });
}
// The introduction that `role`'s link receives names the other side.
Action expect_peer(int n, Role role, char other_key) {
  return expect<ServerToPeer::PeerV2>(n, [=](Ctx& c, const ServerToPeer::PeerV2& p) {
    int other = 1 - int(role);
    EXPECT_EQ(p.public_, c.local_text(c.probe_socket[other]));
    EXPECT_EQ(p.local, role == Role::Viewer ? host_candidates : viewer_candidates);
    EXPECT_EQ(p.key, c.pub(other_key));
    EXPECT_EQ(p.id, c.id_of(other_key));
  });
}
// The introduction on link `n` names the other side by the address of its link `other`.
Action expect_introduced_by_link(int n, int other, std::vector<std::string> candidates) {
  return expect<ServerToPeer::PeerV2>(n, [=](Ctx& c, const ServerToPeer::PeerV2& p) {
    EXPECT_EQ(p.public_, c.link_addr.at(other));
    EXPECT_EQ(p.local, candidates);
  });
}
Action expect_online(int n, std::vector<bool> flags) {
  return expect<ServerToPeer::Online>(n, [=](Ctx&, const ServerToPeer::Online& o) { EXPECT_EQ(o.flags, flags); });
}
Action expect_relayed(Role from, bool arrives) {
  return [=](Ctx& c) {
    Bytes d{0x40, 1, 2, 3, 4, 5};
    int to = 1 - int(from);
    c.udp_send(c.relay_socket[int(from)], d);
    auto got = c.udp_recv(c.relay_socket[to], arrives ? answer_limit : 300ms);
    if (arrives) EXPECT_EQ(got, d);
    else EXPECT_FALSE(got);
  };
}
Action check(std::function<void(Ctx&)> f) { return f; }
// Waits (up to the answer limit) until `cond` holds.
Action eventually(const char* what, std::function<bool(Ctx&)> cond) {
  return [=](Ctx& c) {
    auto until = std::chrono::steady_clock::now() + answer_limit;
    while (!cond(c) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cond(c)) << what;
  };
}

// ---- conversations split across writes --------------------------------------------------------------

std::vector<Action> operator+(std::vector<Action> a, const std::vector<Action>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Link `n` registers key `k`.
std::vector<Action> registered(int n, char k) {
  return {hello(n, k), expect<ServerToPeer::Challenge>(n), prove(n, k), expect_registered_as(n, k)};
}
// Host A registered on link 0; viewer B asks on link 1 and gets a token; A hears of it.
std::vector<Action> asked() {
  return registered(0, 'A') + std::vector<Action>{connect(1, 'B', 'A'), expect<ServerToPeer::Challenge>(1),
                                                  prove(1, 'B'), expect<ServerToPeer::Token>(1),
                                                  expect<ServerToPeer::Incoming>(0)};
}
// ... and both have been introduced (host's admission link 2).
std::vector<Action> introduced() {
  return asked() + std::vector<Action>{answer(2), probe(Role::Viewer), probe(Role::Host),
                                       expect_peer(1, Role::Viewer, 'A'), expect_peer(2, Role::Host, 'B')};
}
// A UDP relay request on link n up to the proof.
std::vector<Action> relay_asked(int n, Role role, char k) {
  return {relay(n, role), expect<ServerToPeer::Challenge>(n), prove(n, k)};
}
std::vector<Action> tcp_relay_asked(int n, Role role, char k) {
  return {tcp_relay(n, role, k), expect<ServerToPeer::Challenge>(n), prove(n, k)};
}

struct Row {
  const char* name;
  std::vector<Action> steps;
  std::function<void(tools::LabConfig&)> configure = {};
};

void play(const Row& row, base::Clock* clock = nullptr) {
  SCOPED_TRACE(row.name);
  tools::LabConfig cfg;
  cfg.clock = clock;
  // The probes of a row come when its steps send them, however slowly a loaded machine runs them.
  cfg.probe_wait = 1h;
  if (row.configure) row.configure(cfg);
  tools::Lab lab(cfg);
  ASSERT_TRUE(lab.start());
  Ctx c(lab);
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("step {}", i + 1));
    row.steps[i](c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

proto::Token random_token() {
  proto::Token t;
  randombytes_buf(t.data(), t.size());
  return t;
}

}  // namespace

TEST(RendezvousLab, Conversations) {
  const Row rows[] = {
      {"registration gives a nine-digit ID", registered(0, 'A')},
      {"the same key gets the same ID again",
       registered(0, 'A') + std::vector<Action>{close_link(0)} + registered(3, 'A') +
           std::vector<Action>{check([](Ctx& c) { EXPECT_EQ(c.id[0], c.id[3]); })}},
      {"ping is answered on a standing link",
       registered(0, 'A') + std::vector<Action>{send(0, PeerToServer::Ping{}), expect<ServerToPeer::Pong>(0),
                                                send(0, PeerToServer::Ping{}), expect<ServerToPeer::Pong>(0)}},
      {"new ID, then refused within the interval, and the link stays",
       registered(0, 'A') +
           std::vector<Action>{send(0, PeerToServer::NewId{}),
                               expect<ServerToPeer::Registered>(0,
                                                                [](Ctx& c, const ServerToPeer::Registered& r) {
                                                                  EXPECT_EQ(r.id, c.id_of('A'));
                                                                  EXPECT_GE(r.id, 100'000'000u);
                                                                }),
                               send(0, PeerToServer::NewId{}), expect_error(0, ServerError::RateLimited),
                               send(0, PeerToServer::Ping{}), expect<ServerToPeer::Pong>(0)}},
      {"wrong version", {send(0, PeerToServer::Hello{1, {}}), expect_error(0, ServerError::VersionMismatch),
                         expect_closed(0)}},
      {"proof by another key",
       {hello(0, 'A'), expect<ServerToPeer::Challenge>(0), prove(0, 'B'), expect_error(0, ServerError::BadProof),
        expect_closed(0)}},
      {"a second registration of the key replaces the first link",
       registered(0, 'A') + registered(3, 'A') +
           std::vector<Action>{expect_error(0, ServerError::Replaced), expect_closed(0),
                               send(3, PeerToServer::Ping{}), expect<ServerToPeer::Pong>(3)}},
      {"viewer asks for a host that is not online",
       registered(0, 'A') +
           std::vector<Action>{close_link(0), connect(1, 'B', 'A'), expect<ServerToPeer::Challenge>(1), prove(1, 'B'),
                               expect_error(1, ServerError::HostOffline), expect_closed(1)}},
      {"viewer's proof by another key",
       registered(0, 'A') + std::vector<Action>{connect(1, 'B', 'A'), expect<ServerToPeer::Challenge>(1), prove(1, 'C'),
                                                expect_error(1, ServerError::BadProof)}},
      {"introduction to both sides after both probes", introduced()},
      {"no introduction before both sides probed",
       asked() + std::vector<Action>{answer(2), probe(Role::Viewer), expect_silence(1), expect_silence(2),
                                     probe(Role::Host), expect_peer(1, Role::Viewer, 'A'),
                                     expect_peer(2, Role::Host, 'B')}},
      {"sides whose probes never come are introduced with the addresses of their links",
       asked() + std::vector<Action>{answer(2), expect_introduced_by_link(1, 2, host_candidates),
                                     expect_introduced_by_link(2, 1, viewer_candidates)},
       [](tools::LabConfig& c) { c.probe_wait = 100ms; }},
      {"a standing link that goes silent is closed and its host is offline",
       registered(0, 'A') +
           std::vector<Action>{expect_closed(0),
                               send(1, [](Ctx& c) { return PeerToServer(PeerToServer::Presence{{c.id_of('A')}}); }),
                               expect_online(1, {false})},
       [](tools::LabConfig& c) { c.ping_interval = 100ms; }},
      {"answer with an unknown token",
       {send(2, PeerToServer::Answer{random_token(), {}}), expect_error(2, ServerError::UnknownToken),
        expect_closed(2)}},
      {"presence",
       registered(0, 'A') +
           std::vector<Action>{send(1, [](Ctx& c) { return PeerToServer(PeerToServer::Presence{{c.id_of('A'), 123456789}}); }),
                               expect_online(1, {true, false}), send(1, PeerToServer::Presence{{}}),
                               expect_online(1, {})}},
      {"udp relay: ready to both, datagrams forwarded both ways",
       introduced() + relay_asked(3, Role::Viewer, 'B') + relay_asked(4, Role::Host, 'A') +
           std::vector<Action>{relay_probe(Role::Viewer), relay_probe(Role::Host), expect<ServerToPeer::RelayReady>(3),
                               expect<ServerToPeer::RelayReady>(4), expect_relayed(Role::Viewer, true),
                               expect_relayed(Role::Host, true)}},
      {"udp relay waits for the other side's relay probe",
       introduced() + relay_asked(3, Role::Viewer, 'B') + relay_asked(4, Role::Host, 'A') +
           std::vector<Action>{relay_probe(Role::Viewer), expect_silence(3), relay_probe(Role::Host),
                               expect<ServerToPeer::RelayReady>(3), expect<ServerToPeer::RelayReady>(4)}},
      {"udp relay proof by the wrong key",
       introduced() + relay_asked(3, Role::Viewer, 'A') +
           std::vector<Action>{expect_error(3, ServerError::BadProof), expect_closed(3)}},
      {"udp relay for an unknown token",
       {send(3, PeerToServer::Relay{random_token(), 0, std::nullopt}), expect_error(3, ServerError::UnknownToken)}},
      {"udp relay unavailable", introduced() + relay_asked(3, Role::Viewer, 'B') +
                                    std::vector<Action>{expect_error(3, ServerError::UdpRelayUnavailable)},
       [](tools::LabConfig& c) { c.udp_relay = false; }},
      {"udp relay denied", introduced() + relay_asked(3, Role::Viewer, 'B') +
                               std::vector<Action>{expect_error(3, ServerError::RelayDenied)},
       [](tools::LabConfig& c) { c.relay_denied = true; }},
      {"udp relay rate limited", introduced() + relay_asked(3, Role::Host, 'A') +
                                     std::vector<Action>{expect_error(3, ServerError::RateLimited)},
       [](tools::LabConfig& c) { c.relay_rate_limited = true; }},
      {"tcp relay denied", introduced() + tcp_relay_asked(3, Role::Viewer, 'B') +
                               std::vector<Action>{expect_error(3, ServerError::RelayDenied)},
       [](tools::LabConfig& c) { c.relay_denied = true; }},
      {"tcp relay works when the udp relay is unavailable",
       introduced() + tcp_relay_asked(3, Role::Viewer, 'B') + tcp_relay_asked(4, Role::Host, 'A') +
           std::vector<Action>{expect<ServerToPeer::RelayReady>(3), expect<ServerToPeer::RelayReady>(4)},
       [](tools::LabConfig& c) { c.udp_relay = false; }},
      {"tcp relay naming another key",
       introduced() + std::vector<Action>{tcp_relay(3, Role::Viewer, 'C'), expect<ServerToPeer::Challenge>(3),
                                          prove(3, 'C'), expect_error(3, ServerError::BadProof)}},
      {"tcp relay with a role byte out of range",
       introduced() + std::vector<Action>{send(3, [](Ctx& c) {
                                            return PeerToServer(PeerToServer::TcpRelay{*c.token, 2, c.pub('B'), {}});
                                          }),
                                          expect_error(3, ServerError::Protocol), expect_closed(3)}},
      {"a proof as the first message", {send(0, PeerToServer::Proof{}), expect_error(0, ServerError::Protocol),
                                        expect_closed(0)}},
      {"a new ID before registering", {send(0, PeerToServer::NewId{}), expect_error(0, ServerError::Protocol)}},
      {"a second hello on a standing link",
       registered(0, 'A') + std::vector<Action>{hello(0, 'A'), expect_error(0, ServerError::Protocol), expect_closed(0)}},
      {"an undecodable frame: protocol error, link closed, server goes on",
       std::vector<Action>{raw(0, {0x01, 0, 0, 0, 0x0B}), expect_error(0, ServerError::Protocol), expect_closed(0)} +
           registered(3, 'A')},
      {"a frame that ends early",
       {raw(0, {0x02, 0, 0, 0, 0x00, 0x02}), expect_error(0, ServerError::Protocol), expect_closed(0)}},
      {"an oversized frame closes the link, server goes on",
       std::vector<Action>{raw(0, {0x01, 0x40, 0, 0}), expect_closed(0)} + registered(3, 'B')},
  };
  for (const auto& row : rows) play(row);
}

TEST(RendezvousLab, TcpRelayPipesBytesBothWays) {
  const Row row{"tcp relay pipe",
                introduced() + tcp_relay_asked(3, Role::Viewer, 'B') + tcp_relay_asked(4, Role::Host, 'A') +
                    std::vector<Action>{
                        expect<ServerToPeer::RelayReady>(3), expect<ServerToPeer::RelayReady>(4),
                        check([](Ctx& c) {
                          // Datagram records of the tunnel: a 2-byte big-endian length, then the bytes.
                          Bytes up{0x00, 0x03, 'a', 'b', 'c'};
                          Bytes down(3000, 0x5A);
                          c.send_raw(3, up);
                          c.send_raw(4, down);
                          auto read_exact = [&](int n, std::size_t len) {
                            return run(c.io, [&]() -> base::Task<Bytes> {
                              Bytes b(len);
                              auto [ec, got] = co_await asio::async_read(c.links.at(n), asio::buffer(b),
                                                                         asio::as_tuple(asio::use_awaitable));
                              b.resize(got);
                              co_return b;
                            }());
                          };
                          EXPECT_EQ(read_exact(4, up.size()), up);
                          EXPECT_EQ(read_exact(3, down.size()), down);
                          // One side ends: the other side's stream ends too.
                          c.links.erase(3);
                          auto r = c.read(4, answer_limit);
                          EXPECT_FALSE(r.msg);
                          EXPECT_FALSE(r.timed_out);
                        })}};
  play(row);
}

TEST(RendezvousLab, IntroductionsGoWithTheirViewer) {
  auto count = [](std::size_t n) {
    return [n](Ctx& c) { return c.lab.introductions() == n; };
  };
  const Row rows[] = {
      {"a viewer that goes before its introduction takes it along; the waiting host is let go",
       asked() + std::vector<Action>{answer(2), probe(Role::Viewer), check([](Ctx& c) { EXPECT_EQ(c.lab.introductions(), 1u); }),
                                     close_link(1), eventually("introduction dropped", count(0)), expect_closed(2),
                                     send(3, [](Ctx& c) { return PeerToServer(PeerToServer::Relay{*c.token, 0, {}}); }),
                                     expect_error(3, ServerError::UnknownToken)}},
      {"after its introduction the token outlives the viewer's link, for the relays",
       introduced() + std::vector<Action>{close_link(1), eventually("viewer link served to its end",
                                                                    [](Ctx& c) { return c.lab.open_links() <= 2; })} +
           tcp_relay_asked(3, Role::Viewer, 'B') + tcp_relay_asked(4, Role::Host, 'A') +
           std::vector<Action>{expect<ServerToPeer::RelayReady>(3), expect<ServerToPeer::RelayReady>(4),
                               check([](Ctx& c) { EXPECT_EQ(c.lab.introductions(), 1u); })}},
  };
  for (const auto& row : rows) play(row);

  base::VirtualClock clock;
  const Row expiry{"expired introductions are purged without a new request",
                   asked() + std::vector<Action>{check([&](Ctx&) { clock.advance(121s); }),
                                                 eventually("expired introduction purged", count(0))}};
  play(expiry, &clock);
}

TEST(RendezvousLab, LogLinesQuoteLongMessagesShortened) {
  LogCapture log;
  std::vector<std::string> many(200, "192.168.100.200:65000");  // a debug text of 5,000 characters
  const Row row{"an unexpected long message on a standing link",
                registered(0, 'A') +
                    std::vector<Action>{send(0, [=](Ctx& c) { return PeerToServer(PeerToServer::ConnectV2{2, 1, many, c.pub('A')}); }),
                                        expect_error(0, ServerError::Protocol), expect_closed(0), close_link(0),
                                        eventually("the link's line", [&](Ctx&) { return log.contains("unexpected ConnectV2"); })}};
  play(row);
  for (const auto& line : log.lines()) {
    if (line.find("unexpected ConnectV2") == std::string::npos) continue;
    EXPECT_LT(line.size(), 400u) << line;
    EXPECT_NE(line.find("characters)"), std::string::npos) << line;
  }
}

// Out of file descriptors, accepting fails until one is free again. The accept loop pauses
// between tries (rather than spinning on the connection that stays queued) and serves once
// descriptors are free.
TEST(RendezvousLab, AcceptPausesWhileOutOfDescriptorsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers, running out of descriptors ends in a failed type check inside asio's
  // scheduler that is not understood yet; the plain build runs this test.
  GTEST_SKIP() << "not run in the sanitizer build";
#endif
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(client.native_handle())) >= 0;) held.push_back(fd);
  EXPECT_EQ(errno, EMFILE);

  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lab.port()));
  auto until = std::chrono::steady_clock::now() + answer_limit;
  while (lab.accept_failures() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto before = lab.accept_failures();
  std::this_thread::sleep_for(2s);
  auto tries = lab.accept_failures() - before;

  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_GE(before, 1u) << "accepting never failed";
  // Pauses of 100, 200, 400, 800 and 1000 ms: a handful of tries in two seconds.
  EXPECT_LE(tries, 10u);

  core::ServerIo link(std::move(client));
  auto body = proto::codec::encode(PeerToServer(PeerToServer::Presence{{}}));
  auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  Bytes frame(prefix.begin(), prefix.end());
  frame.insert(frame.end(), body.begin(), body.end());
  auto answer = run(io, [&]() -> base::Task<base::Result<ServerToPeer>> {
    co_await asio::async_write(link, asio::buffer(frame), asio::use_awaitable);
    asio::steady_timer t(io, answer_limit);
    auto r = co_await (proto::frame::read_msg(link) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return base::fail("no answer");
    co_return std::get<0>(r);
  }());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->is<ServerToPeer::Online>());
}

// Clients that come and go quickly, the way a fuzzer's do: a few words (or nothing, or
// garbage), then an orderly or an abrupt end, from several threads at once. The lab serves each
// link to its end and goes on; then it stops with links still open. The sanitizer build runs
// this for the links' lifetimes.
namespace short_links {

Bytes frame_of(const PeerToServer& msg) {
  auto body = proto::codec::encode(msg);
  auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  Bytes f(prefix.begin(), prefix.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// One client link; `kind` picks what it does.
void one(std::uint16_t port, int kind) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return;
  const auto key = proto::SigningKey::generate().public_key();
  Bytes out;
  bool read_to_end = true, send_end = true;
  switch (kind % 8) {
    case 0: out = frame_of(PeerToServer::Ping{}); break;
    case 1: out = {0x01, 0, 0, 0, 0x0B}; break;  // undecodable
    case 2: out = {0x01, 0x40, 0, 0}; break;      // oversized
    case 3: read_to_end = send_end = false; break;  // reset at once
    case 4: out = {0x09, 0, 0}; read_to_end = send_end = false; break;  // half a prefix, then a reset
    case 5: out = frame_of(PeerToServer::Hello{2, key}); send_end = false; break;  // challenged, never proves
    case 6: out = frame_of(PeerToServer::Presence{{123456789}}); read_to_end = false; break;
    default: out = frame_of(PeerToServer::Answer{random_token(), {}}); break;
  }
  if (!out.empty()) asio::write(s, asio::buffer(out), ec);
  if (send_end) s.shutdown(tcp::socket::shutdown_send, ec);
  if (read_to_end) {
    // Kind 5 is answered with a challenge and then waits for a proof: read that one answer.
    std::array<std::uint8_t, 4096> buf{};
    if (kind % 8 == 5) s.read_some(asio::buffer(buf), ec);
    else
      while (!ec) s.read_some(asio::buffer(buf), ec);
  }
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace short_links

TEST(RendezvousLab, ManyShortLinksComeAndGo) {
  tools::LabConfig cfg;
  cfg.wait_limit = 1s;
  tools::Lab lab(cfg);
  ASSERT_TRUE(lab.start());
  constexpr int threads = 4, each = 150;
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) short_links::one(lab.port(), t + i);
    });
  for (auto& c : clients) c.join();
  auto until = std::chrono::steady_clock::now() + answer_limit;
  while (lab.open_links() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lab.open_links(), 0u) << "every link is served to its end";

  // The lab still answers, then stops with links open and clients waiting on them.
  asio::io_context io;
  std::vector<tcp::socket> open;
  for (int i = 0; i < 20; ++i) {
    open.emplace_back(io);
    open.back().connect({asio::ip::make_address_v4("127.0.0.1"), lab.port()});
    asio::write(open.back(), asio::buffer(short_links::frame_of(PeerToServer::Presence{{}})));
  }
  std::array<std::uint8_t, 64> buf{};
  EXPECT_GT(open.back().read_some(asio::buffer(buf)), 0u);
  lab.stop();
  EXPECT_EQ(lab.open_links(), 0u);
}

TEST(RendezvousLab, TokensExpireAfterTheirLifetime) {
  base::VirtualClock clock;
  const Row row{"expired token",
                asked() + std::vector<Action>{check([&](Ctx&) { clock.advance(121s); }), answer(2),
                                              expect_error(2, ServerError::UnknownToken)}};
  play(row, &clock);
  const Row fresh{"token within its lifetime",
                  asked() + std::vector<Action>{check([&](Ctx&) { clock.advance(100s); }), answer(2), probe(Role::Viewer),
                                                probe(Role::Host), expect_peer(2, Role::Host, 'B')}};
  play(fresh, &clock);
}

TEST(RendezvousLab, NewIdIsGrantedAgainAfterTheInterval) {
  base::VirtualClock clock;
  const Row row{"new id spacing",
                registered(0, 'A') + std::vector<Action>{send(0, PeerToServer::NewId{}), expect<ServerToPeer::Registered>(0),
                                                         send(0, PeerToServer::NewId{}),
                                                         expect_error(0, ServerError::RateLimited),
                                                         check([&](Ctx&) { clock.advance(61s); }),
                                                         send(0, PeerToServer::NewId{}), expect<ServerToPeer::Registered>(0)}};
  play(row, &clock);
}

TEST(RendezvousLab, Misbehaviour) {
  using tools::Fault;
  using tools::Misbehaviour;
  using tools::Step;
  auto rule = [](Step step, Fault fault, std::function<void(Misbehaviour&)> tweak = {}) {
    Misbehaviour m;
    m.step = step;
    m.fault = fault;
    if (tweak) tweak(m);
    return [m](tools::LabConfig& c) { c.misbehaviours.push_back(m); };
  };
  const Row rows[] = {
      {"silence instead of the token",
       registered(0, 'A') + std::vector<Action>{connect(1, 'B', 'A'), expect<ServerToPeer::Challenge>(1), prove(1, 'B'),
                                                expect_silence(1)},
       rule(Step::Token, Fault::Silence)},
      {"an error instead of the challenge",
       {hello(0, 'A'), expect_error(0, ServerError::HostOffline), expect_closed(0)},
       rule(Step::RegisterChallenge, Fault::Error, [](Misbehaviour& m) { m.error = ServerError::HostOffline; })},
      {"an altered registration",
       {hello(0, 'A'), expect<ServerToPeer::Challenge>(0), prove(0, 'A'),
        expect<ServerToPeer::Registered>(0, [](Ctx& c, const ServerToPeer::Registered& r) { EXPECT_NE(r.id, c.id_of('A')); })},
       rule(Step::Registered, Fault::Alter)},
      {"an abrupt close instead of the pong",
       registered(0, 'A') + std::vector<Action>{send(0, PeerToServer::Ping{}), expect_closed(0)},
       rule(Step::Pong, Fault::Close)},
      {"an oversized frame instead of the challenge",
       {hello(0, 'A'), expect_read_error(0, "frame of 16385 bytes exceeds the 16384 byte limit")},
       rule(Step::RegisterChallenge, Fault::Oversized)},
      {"the older introduction to the viewer only",
       asked() + std::vector<Action>{answer(2), probe(Role::Viewer), probe(Role::Host), expect<ServerToPeer::Peer>(1),
                                     expect_peer(2, Role::Host, 'B')},
       rule(Step::PeerV2, Fault::Wrong, [](Misbehaviour& m) {
         m.replacement = ServerToPeer::Peer{"1.2.3.4:5", {}};
         m.role = Role::Viewer;
       })},
      {"no incoming announcement for the host",
       registered(0, 'A') + std::vector<Action>{connect(1, 'B', 'A'), expect<ServerToPeer::Challenge>(1), prove(1, 'B'),
                                                expect<ServerToPeer::Token>(1), expect_silence(0)},
       rule(Step::Incoming, Fault::Silence)},
      {"dropped relay traffic",
       introduced() + relay_asked(3, Role::Viewer, 'B') + relay_asked(4, Role::Host, 'A') +
           std::vector<Action>{relay_probe(Role::Viewer), relay_probe(Role::Host), expect<ServerToPeer::RelayReady>(3),
                               expect<ServerToPeer::RelayReady>(4), expect_relayed(Role::Viewer, false)},
       [](tools::LabConfig& c) { c.drop_relay_traffic = true; }},
      {"a rule that fires once",
       registered(0, 'A') + std::vector<Action>{send(0, PeerToServer::Ping{}), expect<ServerToPeer::RelayReady>(0),
                                                send(0, PeerToServer::Ping{}), expect<ServerToPeer::Pong>(0)},
       rule(Step::Pong, Fault::Wrong, [](Misbehaviour& m) {
         m.replacement = ServerToPeer::RelayReady{};
         m.once = true;
       })},
  };
  for (const auto& row : rows) play(row);
}

TEST(RendezvousLab, MisbehaviourRulesFromTheCommandLine) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"token:silence", true},          {"peer-v2:error:host_offline@host", true}, {"registered:alter", true},
      {"pong:wrong:relay-ready", true}, {"relay-ready:close@viewer", true},        {"online:oversized", true},
      {"token", false},                 {"nowhere:silence", false},                {"token:shout", false},
      {"token:error:nope", false},      {"token:silence@both", false},             {"new-id:before:pong", true},
      {"new-id:before", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(tools::parse_misbehaviour(c.text)), c.ok) << c.text;
  auto m = tools::parse_misbehaviour("peer-v2:error:host_offline@host");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->step, tools::Step::PeerV2);
  EXPECT_EQ(m->fault, tools::Fault::Error);
  EXPECT_EQ(m->error, ServerError::HostOffline);
  EXPECT_EQ(m->role, Role::Host);
}
