// Route opening end to end on loopback against rendezvous-lab: a registered host and a viewer
// meet by device ID, run the handshake and exchange sealed messages; the lab's switches force
// the relay fall-backs.
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/short_code.hpp"
#include "core/route/tests/route_harness.hpp"
#include "core/net/transport.hpp"
#include "tools/rendezvous-lab/lab.hpp"

using namespace std::chrono_literals;
namespace d = core::route::diag;

namespace {

core::route::punch::Timings fast() {
  core::route::punch::Timings t;
  t.punch_limit = 1500ms;
  t.relay_challenge = 1s;
  return t;
}

// What one side's route opening gave, kept as plain values: the endpoints and connections are
// dropped inside the run, while their executor still exists.
struct Side {
  std::optional<base::Error> error;
  bool relayed = false;
  std::uint16_t local_port = 0;
  explicit operator bool() const { return !error; }
  // The TCP relay tunnel has no port of its own.
  [[nodiscard]] bool tunnel() const { return !error && local_port == 0; }
};

template <typename Opened>
Side side_of(const base::Result<Opened>& r) {
  Side s;
  if (!r) {
    s.error = r.error();
    return s;
  }
  s.relayed = r->relayed;
  s.local_port = r->endpoint.local_address().port();
  return s;
}

struct Outcome {
  Side host, viewer;
  std::optional<d::Report> report;
  std::optional<route_test::Talk> talk;
  std::string talk_error;
};

using Setup = std::function<void(std::uint64_t id, const proto::Key32& host_key)>;

// Meets through the lab, talks when both sides opened, and finishes the trace.
Outcome meet_and_talk(tools::Lab& lab, std::optional<core::route::viewer::Fallback> fallback, Setup setup = {}) {
  auto host_key = proto::SigningKey::generate();
  auto viewer_key = proto::SigningKey::generate();
  d::ConnectTrace trace;
  auto server = fmt::format("127.0.0.1:{}", lab.port());
  auto body = [&]() -> base::Task<Outcome> {
    Outcome o;
    std::function<void(std::uint64_t)> registered;
    if (setup) registered = [&](std::uint64_t id) { setup(id, host_key.public_key()); };
    auto s = co_await route_test::meet(server, host_key, viewer_key, trace, fallback, fast(), registered);
    if (!s) throw std::runtime_error(s.error().message());
    o.host = side_of(s->host);
    o.viewer = side_of(s->viewer);
    if (s->host && s->viewer) {
      auto t = co_await route_test::talk(*s->host, *s->viewer, host_key, viewer_key, s->id);
      if (t) o.talk = *t;
      else o.talk_error = t.error().message();
    }
    co_return o;
  };
  auto o = route_test::run(body(), 120s);
  if (!o) throw std::runtime_error("meeting did not finish in time");
  o->report = trace.finish(o->viewer ? "ok" : std::string(base::short_code(*o->viewer.error)));
  return std::move(*o);
}

// Gives the viewer an introduction without any usable address of the host.
void no_targets_for_viewer(tools::Lab& lab, const proto::Key32& host_key, std::uint64_t id) {
  tools::Misbehaviour m;
  m.step = tools::Step::PeerV2;
  m.fault = tools::Fault::Wrong;
  m.role = proto::Role::Viewer;
  m.replacement = proto::ServerToPeer{proto::ServerToPeer::PeerV2{"no address", {}, host_key, id}};
  lab.misbehave(m);
}

}  // namespace

TEST(RouteLab, DirectOnLoopbackWithHandshake) {
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  auto o = meet_and_talk(lab, core::route::viewer::Fallback{"test"});
  ASSERT_TRUE(o.host) << o.host.error->message();
  ASSERT_TRUE(o.viewer) << o.viewer.error->message();
  EXPECT_FALSE(o.host.relayed);
  EXPECT_FALSE(o.viewer.relayed);
  ASSERT_TRUE(o.talk) << o.talk_error;
  EXPECT_EQ(o.talk->host_got, "ping");
  EXPECT_EQ(o.talk->viewer_got, "pong");
  ASSERT_TRUE(o.report);
  EXPECT_EQ(d::route_name(o.report->route), "lan");
  EXPECT_TRUE(o.report->phases[d::server]);
  EXPECT_TRUE(o.report->phases[d::introduce]);
  EXPECT_TRUE(o.report->phases[d::direct]);
  EXPECT_FALSE(o.report->phases[d::relay]);
}

TEST(RouteLab, NoUsableTargetsFallsBackToUdpRelay) {
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  LogCapture log(4096);
  auto o = meet_and_talk(lab, core::route::viewer::Fallback{std::nullopt},
                         [&](std::uint64_t id, const proto::Key32& key) { no_targets_for_viewer(lab, key, id); });
  ASSERT_TRUE(o.host) << o.host.error->message();
  ASSERT_TRUE(o.viewer) << o.viewer.error->message();
  EXPECT_TRUE(o.host.relayed);
  EXPECT_TRUE(o.viewer.relayed);
  EXPECT_NE(o.viewer.local_port, 0);  // a UDP socket, not the tunnel
  ASSERT_TRUE(o.talk) << o.talk_error;
  EXPECT_EQ(o.talk->viewer_got, "pong");
  EXPECT_EQ(d::route_name(o.report->route), "relay");
  EXPECT_TRUE(o.report->phases[d::relay]);
  EXPECT_FALSE(o.report->relay_error);
  EXPECT_TRUE(log.contains("[relay] Viewer relaying through 127.0.0.1:"));
  EXPECT_TRUE(log.contains("[relay] Host relaying through 127.0.0.1:"));
}

TEST(RouteLab, UdpRelayUnavailableFallsBackToTcpRelay) {
  tools::LabConfig cfg;
  cfg.udp_relay = false;
  tools::Lab lab(cfg);
  ASSERT_TRUE(lab.start());
  LogCapture log(4096);
  auto o = meet_and_talk(lab, core::route::viewer::Fallback{"support"},
                         [&](std::uint64_t id, const proto::Key32& key) { no_targets_for_viewer(lab, key, id); });
  ASSERT_TRUE(o.host) << o.host.error->message();
  ASSERT_TRUE(o.viewer) << o.viewer.error->message();
  EXPECT_TRUE(o.host.relayed);
  EXPECT_TRUE(o.viewer.relayed);
  EXPECT_EQ(o.viewer.local_port, 0);  // the tunnel
  ASSERT_TRUE(o.talk) << o.talk_error;
  EXPECT_EQ(o.talk->host_got, "ping");
  EXPECT_EQ(o.talk->viewer_got, "pong");
  EXPECT_EQ(d::route_name(o.report->route), "relay");
  EXPECT_FALSE(o.report->relay_error);
  EXPECT_TRUE(log.contains("[viewer] udp relay failed (udp_relay_unavailable), trying tcp"));
  EXPECT_TRUE(log.contains("[host] udp relay failed (udp_relay_unavailable), trying tcp"));
  EXPECT_TRUE(log.contains("[relay] Viewer relaying over tcp 127.0.0.1:"));
}

TEST(RouteLab, RelayDeniedEndsWithTheDirectError) {
  tools::LabConfig cfg;
  cfg.relay_denied = true;
  tools::Lab lab(cfg);
  ASSERT_TRUE(lab.start());
  LogCapture log(4096);
  auto o = meet_and_talk(lab, core::route::viewer::Fallback{std::nullopt},
                         [&](std::uint64_t id, const proto::Key32& key) { no_targets_for_viewer(lab, key, id); });
  ASSERT_FALSE(o.viewer);
  ASSERT_FALSE(o.host);
  EXPECT_TRUE(core::route::viewer::is_p2p_failed(*o.viewer.error)) << o.viewer.error->message();
  EXPECT_TRUE(core::route::viewer::is_p2p_failed(*o.host.error)) << o.host.error->message();
  ASSERT_TRUE(o.report);
  EXPECT_EQ(o.report->outcome, "p2p_failed");
  EXPECT_EQ(o.report->relay_error, "relay_denied");
  EXPECT_EQ(o.report->stage, d::relay);
  EXPECT_TRUE(log.contains("[viewer] no relay: relay_denied"));
  EXPECT_TRUE(log.contains("[host] no relay: relay_denied"));
  EXPECT_FALSE(log.contains("trying tcp"));
  EXPECT_FALSE(log.contains("relaying over tcp"));
}

TEST(RouteLab, WithoutFallbackAFailedPunchEndsAtOnce) {
  tools::LabConfig cfg;
  cfg.wait_limit = 2s;
  tools::Lab lab(cfg);
  ASSERT_TRUE(lab.start());
  auto o = meet_and_talk(lab, std::nullopt,
                         [&](std::uint64_t id, const proto::Key32& key) { no_targets_for_viewer(lab, key, id); });
  ASSERT_FALSE(o.viewer);
  EXPECT_EQ(base::short_code(*o.viewer.error), "p2p_failed");
  EXPECT_EQ(o.report->stage, d::direct);
  EXPECT_FALSE(o.report->phases[d::relay]);
  EXPECT_FALSE(o.report->relay_error);
  EXPECT_EQ(o.report->route, d::no_route);
  ASSERT_FALSE(o.host);  // its relays find no viewer
  EXPECT_TRUE(core::route::viewer::is_p2p_failed(*o.host.error));
}

TEST(RouteLab, OfflineHost) {
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  auto viewer_key = proto::SigningKey::generate();
  auto server = fmt::format("127.0.0.1:{}", lab.port());
  d::ConnectTrace trace;
  auto offline = route_test::run(core::route::viewer::open_direct(server, 123456789, viewer_key, trace, core::route::viewer::Fallback{}));
  ASSERT_TRUE(offline);
  ASSERT_FALSE(*offline);
  EXPECT_EQ(base::short_code(offline->error()), "host_offline");
  EXPECT_EQ(offline->error().message(), "host_offline");
}

// A UDP relay that fails in any way but a refusal leads to the TCP relay.
TEST(RouteLab, UdpRelayFailuresLeadToTheTcpRelay) {
  struct Row {
    const char* name;
    tools::Fault fault;
    const char* line;
  };
  const Row rows[] = {
      {"another message in place of the challenge", tools::Fault::Wrong,
       "[viewer] udp relay failed (expected challenge, got Registered { id: 7 }), trying tcp"},
      {"no challenge", tools::Fault::Silence, "[viewer] udp relay failed (relay challenge timeout: timed out), trying tcp"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tools::Lab lab;
    ASSERT_TRUE(lab.start());
    LogCapture log(4096);
    auto o = meet_and_talk(lab, core::route::viewer::Fallback{}, [&](std::uint64_t id, const proto::Key32& key) {
      no_targets_for_viewer(lab, key, id);
      tools::Misbehaviour m;
      m.step = tools::Step::RelayChallenge;  // for both sides, so that both go on to the TCP relay
      m.fault = r.fault;
      m.replacement = proto::ServerToPeer{proto::ServerToPeer::Registered{7}};
      lab.misbehave(m);
    });
    ASSERT_TRUE(o.viewer) << o.viewer.error->message();
    ASSERT_TRUE(o.host) << o.host.error->message();
    EXPECT_TRUE(o.viewer.tunnel());
    ASSERT_TRUE(o.talk) << o.talk_error;
    EXPECT_TRUE(log.contains(r.line));
    std::string host_line = r.line;
    host_line.replace(0, std::string_view("[viewer]").size(), "[host]");
    EXPECT_TRUE(log.contains(host_line)) << host_line;
  }
}

// Introductions that do not fit end the route opening of the side that received them.
TEST(RouteLab, IntroductionsThatDoNotFit) {
  struct Row {
    const char* name;
    proto::Role role;
    std::function<proto::ServerToPeer(std::uint64_t id, const proto::Key32& key)> replacement;
    const char* error;
  };
  const Row rows[] = {
      {"the older introduction", proto::Role::Viewer,
       [](std::uint64_t, const proto::Key32&) {
         return proto::ServerToPeer{proto::ServerToPeer::Peer{"127.0.0.1:9", {}}};
       },
       "expected peer candidates"},
      {"another host", proto::Role::Viewer,
       [](std::uint64_t id, const proto::Key32& key) {
         return proto::ServerToPeer{proto::ServerToPeer::PeerV2{"127.0.0.1:9", {}, key, id + 1}};
       },
       "server introduced the wrong host"},
      {"a pong for the host", proto::Role::Host,
       [](std::uint64_t, const proto::Key32&) { return proto::ServerToPeer{proto::ServerToPeer::Pong{}}; },
       "expected peer candidates"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tools::LabConfig cfg;
    cfg.wait_limit = 1s;  // the other side's relay requests end soon
    tools::Lab lab(cfg);
    ASSERT_TRUE(lab.start());
    auto o = meet_and_talk(lab, core::route::viewer::Fallback{}, [&](std::uint64_t id, const proto::Key32& key) {
      tools::Misbehaviour m;
      m.step = tools::Step::PeerV2;
      m.fault = tools::Fault::Wrong;
      m.role = r.role;
      m.replacement = r.replacement(id, key);
      lab.misbehave(m);
    });
    const Side& side = r.role == proto::Role::Viewer ? o.viewer : o.host;
    ASSERT_FALSE(side);
    EXPECT_EQ(side.error->message(), r.error);
    EXPECT_FALSE(core::route::viewer::is_p2p_failed(*side.error));
  }
}
