#include "core/rendezvous/rendezvous.hpp"

#include <gtest/gtest.h>

#include "testing/run_task.hpp"
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/short_code.hpp"
#include "testing/netns.hpp"

#include "testing/test_certs.hpp"
#include "proto/frame.hpp"
#include "proto/frame_reader.hpp"
#include "proto/id.hpp"
#include "tools/rendezvous-lab/lab.hpp"

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using core::Rendezvous;
using core::TlsName;
using proto::PeerToServer;
using proto::ServerToPeer;

namespace {

using tl_test::run;

tcp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

Rendezvous lookup(const std::string& text) {
  asio::io_context io;
  auto r = run(io, Rendezvous::lookup(text));
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

std::string lookup_error(const std::string& text) {
  asio::io_context io;
  auto r = run(io, Rendezvous::lookup(text));
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

TEST(RendezvousNames, LoopbackNames) {
  struct Row {
    const char* name;
    bool loopback;
  };
  const Row rows[] = {
      {"localhost", true},   {"LocalHost", true},    {"LOCALHOST", true},   {"127.0.0.1", true},
      {"127.200.3.4", true}, {"::1", true},          {"0:0:0:0:0:0:0:1", true},
      {"localhost.", false}, {"127.1", false},       {"0127.0.0.1", false}, {"[::1]", false},
      {"::ffff:127.0.0.1", false}, {"128.0.0.1", false}, {"127.0.0.256", false}, {"127.0.0.1 ", false},
      {"localhost6", false}, {"::1%lo", false},      {"", false},           {"rv.example.org", false},
  };
  for (const auto& r : rows) EXPECT_EQ(core::is_loopback_name(r.name), r.loopback) << r.name;
}

TEST(RendezvousNames, HostPart) {
  struct Row {
    const char* text;
    const char* host;  // nullptr: fails
  };
  const Row rows[] = {
      {"[::1]:21116", "::1"},
      {"rv:21116", "rv"},
      {"[2001:db8::5]:21116", "2001:db8::5"},
      {"rv.example.org:x", "rv.example.org"},  // the port is not looked at here
      {"[[x]]:1", "x"},
      {"rv.example.org", nullptr},
  };
  for (const auto& r : rows) {
    auto got = core::host_part(r.text);
    if (r.host) {
      ASSERT_TRUE(got) << r.text;
      EXPECT_EQ(*got, r.host);
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error().message(), fmt::format("{}: expected host:port", r.text));
    }
  }
}

TEST(RendezvousNames, ChoosesTheFirstIpv4AddressElseTheFirst) {
  std::vector<tcp::endpoint> mixed{ep("2001:db8::1", 1), ep("2001:db8::2", 1), ep("192.0.2.1", 1), ep("192.0.2.2", 1)};
  EXPECT_EQ(core::choose_address(mixed), ep("192.0.2.1", 1));
  std::vector<tcp::endpoint> v6{ep("2001:db8::2", 1), ep("2001:db8::1", 1)};
  EXPECT_EQ(core::choose_address(v6), ep("2001:db8::2", 1));
  EXPECT_EQ(core::choose_address({}), std::nullopt);
}

TEST(RendezvousNames, DnsNames) {
  for (const char* good : {"rv.example.org", "localhost.", "a-b_c.example", "x", "1host.example"})
    EXPECT_TRUE(core::is_dns_name(good)) << good;
  for (const char* bad : {"", "bad name", "-x.example", "x-.example", "a..b", "1.2.3", "x/y", "rv.example.org.."})
    EXPECT_FALSE(core::is_dns_name(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------
// Lookup

TEST(RendezvousLookup, LoopbackServersArePlainTcpOnTheConfiguredPort) {
  for (const char* text : {"localhost:21116", "LOCALHOST:21116", "127.0.0.1:21116", "127.200.3.4:21116", "[::1]:21116"}) {
    auto rv = lookup(text);
    EXPECT_FALSE(rv.tls_name) << text;
    EXPECT_EQ(rv.addr.port(), 21116) << text;
    EXPECT_EQ(rv.link_addr.address(), rv.addr.address()) << text;
    EXPECT_EQ(rv.link_addr.port(), 21116) << text;
    EXPECT_TRUE(rv.addr.address().is_loopback()) << text;
  }
  // "localhost" resolves: IPv4 comes first whatever the resolver's order.
  EXPECT_TRUE(lookup("localhost:21116").addr.address().is_v4());
  auto top = lookup("127.0.0.1:65535");
  EXPECT_EQ(top.link_addr.port(), 65535);
}

TEST(RendezvousLookup, OtherServersUseTlsOnThePortAbove) {
  struct Row {
    const char* text;
    const char* addr;
    TlsName name;
  };
  const Row rows[] = {
      {"192.0.2.7:21116", "192.0.2.7", {TlsName::Kind::Ip, "192.0.2.7"}},
      {"[2001:db8::5]:21116", "2001:db8::5", {TlsName::Kind::Ip, "2001:db8::5"}},
  };
  for (const auto& r : rows) {
    auto rv = lookup(r.text);
    EXPECT_EQ(rv.addr.address(), asio::ip::make_address(r.addr)) << r.text;
    EXPECT_EQ(rv.addr.port(), 21116) << r.text;
    EXPECT_EQ(rv.link_addr.address(), rv.addr.address()) << r.text;
    EXPECT_EQ(rv.link_addr.port(), 21117) << r.text;
    ASSERT_TRUE(rv.tls_name) << r.text;
    EXPECT_EQ(*rv.tls_name, r.name) << r.text;
  }
  EXPECT_EQ(TlsName({TlsName::Kind::Dns, "rv.example.org"}).debug(), "DnsName(\"rv.example.org\")");
  EXPECT_EQ(TlsName({TlsName::Kind::Ip, "192.0.2.7"}).debug(), "IpAddress(192.0.2.7)");
}

TEST(RendezvousLookup, ResolvedDnsNames) {
  std::vector<tcp::endpoint> results{ep("2001:db8::1", 21116), ep("192.0.2.9", 21116), ep("192.0.2.10", 21116)};
  auto rv = Rendezvous::from_resolved("rv.example.org:21116", results);
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->addr, asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.9"), 21116));
  EXPECT_EQ(rv->link_addr, ep("192.0.2.9", 21117));
  EXPECT_EQ(rv->tls_name, (TlsName{TlsName::Kind::Dns, "rv.example.org"}));

  std::vector<tcp::endpoint> only_v6{ep("2001:db8::1", 21116), ep("2001:db8::2", 21116)};
  auto v6 = Rendezvous::from_resolved("rv.example.org:21116", only_v6);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->link_addr, ep("2001:db8::1", 21117));
}

TEST(RendezvousLookup, Failures) {
  struct Row {
    const char* text;
    std::vector<tcp::endpoint> results;
    const char* message;
  };
  const Row rows[] = {
      {"rv.example.org:21116", {}, "rv.example.org:21116 has no address"},
      {"rv.example.org:65535", {ep("192.0.2.9", 65535)}, "rv.example.org:65535: no port above for TLS"},
      {"bad name!:21116", {ep("192.0.2.9", 21116)}, "bad name!:21116: not a valid server name: invalid dns name"},
  };
  for (const auto& r : rows) {
    auto rv = Rendezvous::from_resolved(r.text, r.results);
    ASSERT_FALSE(rv) << r.text;
    EXPECT_EQ(rv.error().message(), r.message);
  }
  EXPECT_EQ(lookup_error("192.0.2.7:65535"), "192.0.2.7:65535: no port above for TLS");
  EXPECT_EQ(lookup_error("localhost"), "resolve localhost: invalid socket address");
  EXPECT_EQ(lookup_error("localhost:port"), "resolve localhost:port: invalid port value");
}

// A server name that does not resolve is answered as a server that cannot be reached, as a
// refused connection is (below), so the pages say the same sentence for both.
TEST(RendezvousLookup, NamesThatDoNotResolveAreUnreachableServers) {
  namespace e = boost::asio::error;
  const struct {
    boost::system::error_code error;
    std::string code;
  } cases[] = {
      {e::host_not_found, "server_unreachable"},
      {e::host_not_found_try_again, "server_unreachable"},
      {e::no_data, "server_unreachable"},
      {e::no_recovery, "server_unreachable"},
      {e::connection_refused, "server_unreachable"},
      {e::service_not_found, "unknown"},
  };
  for (const auto& c : cases) {
    const auto error = base::Error(std::error_code(c.error), c.error.message()).context("resolve rv.example.org:21116");
    EXPECT_EQ(base::short_code(error), c.code) << c.error.message();
  }
}

// A real name under the reserved ".invalid" domain, looked up in a network namespace of the
// test's own with only loopback in it, so that no query leaves the machine.
TEST(RendezvousLookup, ARealNameThatDoesNotResolve) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const auto ns = fmt::format("tlresolve-{}", ::getpid());
  ASSERT_EQ(std::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up").c_str()), 0);
  struct Remove {
    std::string ns;
    ~Remove() { (void)std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } remove{ns};
  const auto failure = tl_test::in_netns(ns, [] {
    asio::io_context io;
    auto rv = run(io, Rendezvous::lookup("tessaline-test.invalid:21116"));
    return rv ? std::pair<std::string, std::string>{"resolved", ""}
              : std::pair<std::string, std::string>{std::string(base::short_code(rv.error())), rv.error().message()};
  });
  ASSERT_TRUE(failure) << "cannot enter the namespace";
  EXPECT_EQ(failure->first, "server_unreachable") << failure->second;
  EXPECT_TRUE(failure->second.starts_with("resolve tessaline-test.invalid:21116: ")) << failure->second;
}

// ---------------------------------------------------------------------------------------------
// Links against rendezvous-lab

namespace {

struct LabFixture : ::testing::Test {
  tools::Lab lab;
  asio::io_context io;
  void SetUp() override { ASSERT_TRUE(lab.start()); }
  std::string server() const { return fmt::format("127.0.0.1:{}", lab.port()); }

  base::Task<base::Result<ServerToPeer>> exchange(core::ServerIo& link, PeerToServer msg) {
    auto w = co_await proto::frame::write_msg(link, msg);
    if (!w) co_return base::fail(std::move(w).error());
    co_return co_await proto::frame::read_msg(link);
  }

  // Hello, Challenge, Proof, Registered: the registered ID.
  base::Task<base::Result<std::uint64_t>> register_key(core::ServerIo& link, const proto::SigningKey& key) {
    auto challenge = co_await exchange(link, PeerToServer::Hello{2, key.public_key()});
    if (!challenge) co_return base::fail(std::move(challenge).error());
    auto* c = challenge->get_if<ServerToPeer::Challenge>();
    if (!c) co_return base::fail("expected challenge");
    auto reg = co_await exchange(link, PeerToServer::Proof{proto::id::sign_registration(key, c->nonce)});
    if (!reg) co_return base::fail(std::move(reg).error());
    auto* r = reg->get_if<ServerToPeer::Registered>();
    if (!r) co_return base::fail(fmt::format("expected registration, got {}", proto::codec::debug_string(*reg)));
    co_return r->id;
  }
};

}  // namespace

TEST_F(LabFixture, RegistrationOverPlainTcpGivesAnIdAndServesPingAndNewId) {
  auto key = proto::SigningKey::generate();
  auto rv = lookup(server());
  EXPECT_FALSE(rv.tls_name);
  auto result = run(io, [&]() -> base::Task<base::Status> {
    auto link = co_await core::connect_with(rv, nullptr);
    if (!link) co_return base::fail(std::move(link).error());
    EXPECT_FALSE(link->is_tls());
    auto id = co_await register_key(*link, key);
    if (!id) co_return base::fail(std::move(id).error());
    EXPECT_GE(*id, 100'000'000u);
    EXPECT_LE(*id, 999'999'999u);
    EXPECT_EQ(lab.id_of(key.public_key()), *id);

    auto pong = co_await exchange(*link, PeerToServer::Ping{});
    EXPECT_TRUE(pong && pong->is<ServerToPeer::Pong>());

    auto fresh = co_await exchange(*link, PeerToServer::NewId{});
    EXPECT_TRUE(fresh && fresh->is<ServerToPeer::Registered>());
    if (fresh && fresh->is<ServerToPeer::Registered>()) {
      auto new_id = fresh->get_if<ServerToPeer::Registered>()->id;
      EXPECT_NE(new_id, *id);
      EXPECT_EQ(lab.id_of(key.public_key()), new_id);
    }
    co_return base::Status{};
  }());
  ASSERT_TRUE(result) << result.error().message();
}

TEST_F(LabFixture, ConnectFailureNamesTheDialledAddress) {
  // A port that nothing listens on: the lab's own port after it stopped.
  auto rv = lookup(server());
  lab.stop();
  auto link = run(io, core::connect_with(rv, nullptr));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().layers().front().text, fmt::format("connect server 127.0.0.1:{}", lab.port()));
  EXPECT_TRUE(link.error().code() == std::errc::connection_refused) << link.error().message();
  EXPECT_EQ(base::short_code(link.error()), "server_unreachable");
}

// ---------------------------------------------------------------------------------------------
// Frame reader

TEST(FrameReader, KeepsAPartlyReadFrameAcrossAbandonedWaits) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  proto::frame::FrameReader<asio::local::stream_protocol::socket&> reader(b);

  auto body = proto::codec::encode(ServerToPeer(ServerToPeer::Registered{123456789}));
  auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  proto::codec::Bytes frame(prefix.begin(), prefix.end());
  frame.insert(frame.end(), body.begin(), body.end());

  auto next_within = [&](std::chrono::milliseconds limit) {
    return run(io, [&]() -> base::Task<std::optional<base::Result<ServerToPeer>>> {
      asio::steady_timer t(io, limit);
      auto r = co_await (reader.next() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::get<0>(std::move(r));
    }());
  };

  // Two bytes of the length, then three more bytes: each wait is abandoned.
  asio::write(a, asio::buffer(frame.data(), 2));
  EXPECT_FALSE(next_within(50ms));
  asio::write(a, asio::buffer(frame.data() + 2, 3));
  EXPECT_FALSE(next_within(50ms));
  asio::write(a, asio::buffer(frame.data() + 5, frame.size() - 5));
  auto got = next_within(5000ms);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ServerToPeer(ServerToPeer::Registered{123456789}));

  // A length above the limit, then the end of the stream.
  auto big = proto::frame::length_prefix(16385);
  asio::write(a, asio::buffer(big));
  auto too_big = next_within(5000ms);
  ASSERT_TRUE(too_big && !*too_big);
  EXPECT_EQ(too_big->error().message(), "frame of 16385 bytes exceeds the 16384 byte limit");

  proto::frame::FrameReader<asio::local::stream_protocol::socket&> fresh(b);
  a.close();
  auto eof = run(io, fresh.next());
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "unexpected end of file");
}

// ---------------------------------------------------------------------------------------------
// TLS

namespace {

enum class ServerKind { Tls13, Tls12Only, NotTls, Echo };

// A one-connection server on 127.0.0.1 that runs on the test's io_context.
struct TestServer {
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> ctx;
  ServerKind kind;
  bool saw_close = false;      // the client closed (or reset) the connection
  bool answered_ping = false;
  int group = 0;               // the key-exchange group of the handshake

  TestServer(asio::io_context& i, ServerKind k, const testcerts::Issued& cert)
      : io(i), acceptor(i, ep("127.0.0.1", 0)), kind(k) {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    if (k == ServerKind::Tls12Only) SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  base::Task<> serve() {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::array<std::uint8_t, 256> buf{};
    if (kind == ServerKind::NotTls) {
      co_await asio::async_write(sock, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")),
                                 asio::as_tuple(asio::use_awaitable));
      for (;;) {
        auto [e, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (e) break;
      }
      saw_close = true;
      co_return;
    }
    asio::ssl::stream<tcp::socket> s(std::move(sock), *ctx);
    auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hs) {
      saw_close = true;
      co_return;
    }
    group = SSL_get_negotiated_group(s.native_handle());
    if (kind == ServerKind::Echo) {
      for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
        auto [we, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (we) co_return;
      }
    }
    auto ping = co_await proto::frame::read_frame(s, 16);
    if (!ping) co_return;
    auto pong = proto::codec::encode(ServerToPeer(ServerToPeer::Pong{}));
    auto w = co_await proto::frame::write_frame(s, pong);
    answered_ping = bool(w);
  }
};

struct TlsCase : ::testing::Test {
  testcerts::Authority ca;
  std::shared_ptr<core::TlsConfig> config;
  asio::io_context io;

  void SetUp() override {
    auto pem = ca.pem();
    std::string_view pems[] = {pem};
    auto anchors = core::TrustAnchors::from_pem(pems);
    ASSERT_TRUE(anchors);
    auto cfg = core::client_tls_config(*anchors);
    ASSERT_TRUE(cfg);
    config = *cfg;
  }

  static Rendezvous rv_for(std::uint16_t port, TlsName name) {
    Rendezvous rv;
    rv.addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port - 1));
    rv.link_addr = ep("127.0.0.1", port);
    rv.tls_name = std::move(name);
    return rv;
  }

  // Connects, then sends a ping and reads the answer. The result: "pong" or the error.
  std::string connect_and_ping(const Rendezvous& rv, std::error_code* code = nullptr) {
    return run(io, [&]() -> base::Task<std::string> {
      auto link = co_await core::connect_with(rv, config);
      if (!link) {
        if (code) *code = link.error().find(core::tls_category());
        co_return link.error().message();
      }
      EXPECT_TRUE(link->is_tls());
      auto w = co_await proto::frame::write_msg(*link, PeerToServer::Ping{});
      if (!w) co_return w.error().message();
      auto r = co_await proto::frame::read_msg(*link);
      if (!r) co_return r.error().message();
      co_return r->is<ServerToPeer::Pong>() ? "pong" : proto::codec::debug_string(*r);
    }());
  }
};

}  // namespace

TEST_F(TlsCase, TrustedCertificateForTheNameSucceeds) {
  struct Row {
    const char* san;
    TlsName name;
  };
  const Row rows[] = {
      {"DNS:rdv.test", {TlsName::Kind::Dns, "rdv.test"}},
      {"DNS:rdv.test", {TlsName::Kind::Dns, "rdv.test."}},
      {"IP:127.0.0.1", {TlsName::Kind::Ip, "127.0.0.1"}},
  };
  for (const auto& r : rows) {
    TestServer server(io, ServerKind::Tls13, ca.issue(r.san));
    EXPECT_EQ(connect_and_ping(rv_for(server.port(), r.name)), "pong") << r.san;
  }
}

TEST_F(TlsCase, UntrustedOrMisnamedCertificatesFailAsServerUntrusted) {
  testcerts::Authority stranger("Somebody Else's Root");
  struct Row {
    const char* what;
    testcerts::Issued cert;
    TlsName name;
    const char* reason;
  };
  const Row rows[] = {
      {"another name", ca.issue("DNS:other.test"), {TlsName::Kind::Dns, "rdv.test"}, "hostname mismatch"},
      {"another address", ca.issue("IP:127.0.0.2"), {TlsName::Kind::Ip, "127.0.0.1"}, "IP address mismatch"},
      {"unknown authority", stranger.issue("DNS:rdv.test"), {TlsName::Kind::Dns, "rdv.test"},
       "unable to get local issuer certificate"},
  };
  for (const auto& r : rows) {
    TestServer server(io, ServerKind::Tls13, r.cert);
    auto rv = rv_for(server.port(), r.name);
    std::error_code code;
    auto message = connect_and_ping(rv, &code);
    EXPECT_EQ(message, fmt::format("tls with server 127.0.0.1:{} ({}): invalid peer certificate: {}", server.port(),
                                   r.name.debug(), r.reason))
        << r.what;
    EXPECT_EQ(code, core::TlsError::BadCertificate) << r.what;
  }
}

// The TLS trust is the caller's: without a configuration a TLS server is not even dialled.
TEST_F(TlsCase, ATlsServerWithoutAConfigurationFailsBeforeDialling) {
  auto rv = rv_for(1, {TlsName::Kind::Dns, "rdv.test"});
  auto link = run(io, core::connect_with(rv, nullptr));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "connect server 127.0.0.1:1: no TLS configuration for DnsName(\"rdv.test\")");
}

TEST_F(TlsCase, Tls12OnlyServerIsRefused) {
  TestServer server(io, ServerKind::Tls12Only, ca.issue("DNS:rdv.test"));
  std::error_code code;
  auto message = connect_and_ping(rv_for(server.port(), {TlsName::Kind::Dns, "rdv.test"}), &code);
  EXPECT_TRUE(message.starts_with(fmt::format("tls with server 127.0.0.1:{} (DnsName(\"rdv.test\")): ", server.port())))
      << message;
  EXPECT_FALSE(code) << "not a certificate failure";
  EXPECT_FALSE(server.answered_ping);
}

TEST_F(TlsCase, ListenerThatSpeaksNoTlsFailsAndTheSocketIsClosed) {
  TestServer server(io, ServerKind::NotTls, ca.issue("DNS:rdv.test"));
  auto message = connect_and_ping(rv_for(server.port(), {TlsName::Kind::Dns, "rdv.test"}));
  EXPECT_TRUE(message.starts_with(fmt::format("tls with server 127.0.0.1:{} (DnsName(\"rdv.test\")): ", server.port())))
      << message;
  // The server's read loop ends only when the client's socket is gone.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(server.saw_close);
}

TEST_F(TlsCase, RegistrationThroughTheLabsTlsListener) {
  auto cert = ca.issue("DNS:rdv.test");
  tools::LabConfig cfg;
  cfg.tls_cert_chain_pem = cert.cert_pem;
  cfg.tls_key_pem = cert.key_pem;
  tools::Lab lab(cfg);
  ASSERT_TRUE(lab.start());
  ASSERT_TRUE(lab.tls_port());
  EXPECT_EQ(*lab.tls_port(), lab.port() + 1);
  auto rv = rv_for(*lab.tls_port(), {TlsName::Kind::Dns, "rdv.test"});
  auto key = proto::SigningKey::generate();
  auto id = run(io, [&]() -> base::Task<base::Result<std::uint64_t>> {
    auto link = co_await core::connect_with(rv, config);
    if (!link) co_return base::fail(std::move(link).error());
    auto w = co_await proto::frame::write_msg(*link, PeerToServer::Hello{2, key.public_key()});
    if (!w) co_return base::fail(std::move(w).error());
    auto c = co_await proto::frame::read_msg(*link);
    if (!c || !c->is<ServerToPeer::Challenge>()) co_return base::fail("expected challenge");
    auto nonce = c->get_if<ServerToPeer::Challenge>()->nonce;
    w = co_await proto::frame::write_msg(*link, PeerToServer::Proof{proto::id::sign_registration(key, nonce)});
    if (!w) co_return base::fail(std::move(w).error());
    auto r = co_await proto::frame::read_msg(*link);
    if (!r || !r->is<ServerToPeer::Registered>()) co_return base::fail("expected registration");
    co_return r->get_if<ServerToPeer::Registered>()->id;
  }());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(lab.id_of(key.public_key()), *id);
}

TEST(TlsAnchors, EveryBuiltInAnchorParses) {
  auto pems = core::builtin_anchor_pems();
  ASSERT_GT(pems.size(), 100u);
  auto anchors = core::TrustAnchors::builtin();
  ASSERT_TRUE(anchors) << anchors.error().message();
  EXPECT_EQ(anchors->size(), pems.size());
  for (const auto& s : anchors->subjects()) EXPECT_FALSE(s.empty());
  EXPECT_TRUE(core::client_tls_config(*anchors));
  // A fresh configuration on each call: whoever needs one keeps it.
  auto a = core::builtin_tls_config();
  auto b = core::builtin_tls_config();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(TlsAnchors, TheConfigurationAllowsOnlyTls13WithTheChosenSuites) {
  auto cfg = core::builtin_tls_config();
  ASSERT_TRUE(cfg) << cfg.error().message();
  SSL_CTX* ctx = (*cfg)->context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  std::vector<std::string> suites;
  auto* list = SSL_get1_supported_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) suites.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
  sk_SSL_CIPHER_free(list);
  SSL_free(ssl);
  EXPECT_EQ(suites, (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                              "TLS_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

namespace {
base::Task<bool> write_frames(core::ServerIo::WriteHalf& w, int count) {
  for (int i = 0; i < count; ++i) {
    proto::codec::Bytes body(1000, static_cast<std::uint8_t>(i));
    if (!co_await proto::frame::write_frame(w, body)) co_return false;
  }
  co_return true;
}
base::Task<int> read_frames(core::ServerIo::ReadHalf& r, int count) {
  int good = 0;
  for (int i = 0; i < count; ++i) {
    auto f = co_await proto::frame::read_frame(r, 2000);
    if (!f) co_return good;
    if (*f == proto::codec::Bytes(1000, static_cast<std::uint8_t>(i))) ++good;
  }
  co_return good;
}
}  // namespace

TEST_F(TlsCase, SplitHalvesWorkFromTwoTasksOnSeveralThreads) {
  asio::io_context server_io;
  TestServer server(server_io, ServerKind::Echo, ca.issue("DNS:rdv.test"));
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context client_io;
  auto rv = rv_for(server.port(), {TlsName::Kind::Dns, "rdv.test"});
  std::optional<core::ServerIo> link;
  {
    auto l = run(client_io, core::connect_with(rv, config));
    ASSERT_TRUE(l) << l.error().message();
    link.emplace(std::move(*l));
  }
  auto [reader, writer] = std::move(*link).split();
  constexpr int frames = 300;
  bool wrote = false;
  int read_ok = 0;
  asio::co_spawn(client_io, write_frames(writer, frames), [&](std::exception_ptr, bool ok) { wrote = ok; });
  asio::co_spawn(client_io, read_frames(reader, frames), [&](std::exception_ptr, int n) { read_ok = n; });
  client_io.restart();
  std::thread second([&] { client_io.run(); });
  client_io.run();
  second.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(read_ok, frames);
  { auto gone = std::move(writer); }
  { auto gone = std::move(reader); }
  client_io.restart();
  client_io.run();  // the close that dropping both halves posts
  server_thread.join();
}

TEST_F(TlsCase, KeyExchangeUsesX25519AndOffersBothNistCurves) {
  struct Row {
    const char* server_groups;
    int expected;  // 0: no common group
  };
  const Row rows[] = {
      {"P-384:P-256:X25519", NID_X25519},
      {"P-256", NID_X9_62_prime256v1},
      {"P-384", NID_secp384r1},
      {"ffdhe2048", 0},
  };
  for (const auto& r : rows) {
    TestServer server(io, ServerKind::Tls13, ca.issue("DNS:rdv.test"));
    ASSERT_EQ(SSL_CTX_set1_groups_list(server.ctx->native_handle(), r.server_groups), 1);
    auto got = connect_and_ping(rv_for(server.port(), {TlsName::Kind::Dns, "rdv.test"}));
    if (r.expected) {
      EXPECT_EQ(got, "pong") << r.server_groups;
      EXPECT_EQ(server.group, r.expected) << r.server_groups;
    } else {
      EXPECT_NE(got, "pong") << r.server_groups;
    }
  }
}

TEST(ServerIoLink, AbandonedReadsAreCancelledAndLoseNothing) {
  asio::io_context io;
  tcp::acceptor acceptor(io, ep("127.0.0.1", 0));
  Rendezvous rv;
  rv.link_addr = acceptor.local_endpoint();
  rv.addr = asio::ip::udp::endpoint(rv.link_addr.address(), rv.link_addr.port());
  tcp::socket far(io);
  auto link = run(io, [&]() -> base::Task<base::Result<core::ServerIo>> {
    auto l = co_await core::connect_with(rv, nullptr);
    co_await acceptor.async_accept(far, asio::use_awaitable);
    co_return l;
  }());
  ASSERT_TRUE(link);
  proto::frame::FrameReader<core::ServerIo&> reader(*link);

  auto next_within = [&](std::chrono::milliseconds limit) {
    return run(io, [&]() -> base::Task<std::optional<base::Result<ServerToPeer>>> {
      asio::steady_timer t(io, limit);
      auto r = co_await (reader.next() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::get<0>(std::move(r));
    }());
  };
  // Nothing sent: the timer wins and the read is given up (run() returns at all).
  EXPECT_FALSE(next_within(50ms));
  auto body = proto::codec::encode(ServerToPeer(ServerToPeer::Incoming{}));
  auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  asio::write(far, asio::buffer(prefix.data(), 3));
  EXPECT_FALSE(next_within(50ms));
  asio::write(far, asio::buffer(prefix.data() + 3, 1));
  asio::write(far, asio::buffer(body));
  auto got = next_within(5000ms);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->is<ServerToPeer::Incoming>());

  // Dropping the link closes the connection.
  { auto gone = std::move(*link); }
  io.restart();
  io.run();
  std::array<std::uint8_t, 8> buf{};
  boost::system::error_code ec;
  far.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}
