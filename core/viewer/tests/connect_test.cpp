// The connection set-up against the scripted host: the route, the pin check, the handshake,
// the wait for the host's first answer and what acceptance starts.
#include <gtest/gtest.h>

#include "core/net/transport.hpp"
#include "testing/far_side_host.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace viewer_test;
using core::viewer::ViewerEvent;
namespace event = core::viewer::event;
namespace secure = proto::secure;

// Sends the messages, then reads what the viewer says until it ends the stream.
Script says(std::vector<HostMsg> msgs) {
  return [msgs](HostEnd& e) -> base::Task<void> {
    for (const auto& m : msgs) (void)co_await e.send(m);
    co_await e.drain();
  };
}

std::optional<secure::AuthError> auth_of(const ScriptedHost::Outcome& r) {
  if (r) return std::nullopt;
  return secure::find_auth_error(r.error());
}

const std::vector<std::string> opening_kinds = {"Stream",        "HostAudio",  "LocalCursor", "SoundStamps",
                                                "DatagramVideo", "ShowCursor", "AutoFps",     "AutoSize"};

TEST(ViewerConnect, PasswordAndAcceptedSendsOnlyTheOpeningAfterAcceptance) {
  ScriptedHost h({.password = "secret pw"});
  h.serve(says({HostMsg{HostMsg::Accepted{}}}));
  core::viewer::EventSender events;
  auto o = h.options();
  o.password = "secret pw";
  auto f = h.connect(events, std::move(o));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  ASSERT_TRUE(eventually([&] { return h.end->received().size() >= 8; }));
  auto lines = h.end->lines();
  ASSERT_EQ(lines.front(), "> Accepted");  // nothing sealed came from the viewer before
  std::vector<std::string> first(lines.begin() + 1, lines.begin() + 9);
  std::vector<std::string> want;
  for (const auto& k : opening_kinds) want.push_back("< " + k);
  EXPECT_EQ(first, want);
  for (const auto& e : drain(events)) EXPECT_FALSE(std::holds_alternative<event::AwaitingApproval>(e));
  h.close(**r);
}

TEST(ViewerConnect, WithoutPasswordAnnouncesTheWaitBeforeWaiting) {
  ScriptedHost h;
  std::promise<void> got_waiting;
  h.serve([&](HostEnd& e) -> base::Task<void> {
    auto m = co_await e.next();
    if (m && m->is<ViewerMsg::Waiting>()) got_waiting.set_value();
    co_await e.drain();
  });
  core::viewer::EventSender events;
  auto f = h.connect(events, h.options());
  auto first = next_event<event::AwaitingApproval>(events);
  EXPECT_TRUE(first);
  EXPECT_EQ(got_waiting.get_future().wait_for(30s), std::future_status::ready);
  // The 40 s wait begins after both.
  h.advance_when_asked(h.vclock.now() + 40s);
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(auth_of(*r), secure::AuthError::NoAnswer);
}

TEST(ViewerConnect, SilenceFailsWithNoAnswerAfterFortySecondsWithoutReason) {
  ScriptedHost h({.password = "pw"});
  h.serve(says({}));
  core::viewer::EventSender events;
  auto o = h.options();
  o.password = "pw";
  auto f = h.connect(events, std::move(o));
  ASSERT_TRUE(h.handshaken());
  const auto deadline = h.vclock.now() + 40s;
  ASSERT_TRUE(eventually([&] { return h.clock.asked(deadline); }));
  h.vclock.advance(40s - 1ms);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  h.vclock.advance(1ms);
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(auth_of(*r), secure::AuthError::NoAnswer);
  ASSERT_EQ(h.closed.wait_for(30s), std::future_status::ready);
  const auto reason = h.closed.get();
  for (const char* named : {"rejected", "identity", "refused", "no ticket", "bye"})
    EXPECT_EQ(reason.find(named), std::string::npos) << reason;
}

TEST(ViewerConnect, StillDecidingMovesTheDeadlineBothWays) {
  ScriptedHost h({.password = "pw"});
  base::Channel<bool> go;
  h.serve([go](HostEnd& e) mutable -> base::Task<void> {
    (void)co_await go.recv();
    HostMsg thirty{HostMsg::StillDeciding{30}};
    (void)co_await e.send(std::move(thirty));
    (void)co_await go.recv();
    HostMsg zero{HostMsg::StillDeciding{0}};
    (void)co_await e.send(std::move(zero));
    co_await e.drain();
  });
  core::viewer::EventSender events;
  auto o = h.options();
  o.password = "pw";
  auto f = h.connect(events, std::move(o));
  ASSERT_TRUE(h.handshaken());
  const auto start = h.vclock.now();
  ASSERT_TRUE(eventually([&] { return h.clock.asked(start + 40s); }));
  h.vclock.advance(35s);
  go.try_send(true);
  // Read at 35 s: the deadline is now 75 s (the set-up limit, long over, asked for it first).
  ASSERT_TRUE(eventually([&] { return h.clock.asked(start + 75s, 2); }));
  h.vclock.advance(20s);  // 55 s, past the old 40 s
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  go.try_send(true);
  // A later {0} at 55 s shortens it to 65 s.
  ASSERT_TRUE(eventually([&] { return h.clock.asked(start + 65s); }));
  h.vclock.advance(10s);
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(auth_of(*r), secure::AuthError::NoAnswer);
}

TEST(ViewerConnect, SecondAccessRequiredIsUnexpected) {
  ScriptedHost h({.password = "pw"});
  h.serve([](HostEnd& e) -> base::Task<void> {
    HostMsg ask{HostMsg::AccessRequired{7}};
    (void)co_await e.send(ask);
    auto t = co_await e.next();
    if (t && t->is<ViewerMsg::AccessTicket>()) (void)co_await e.send(ask);
    co_await e.drain();
  });
  int calls = 0;
  auto o = h.options();
  o.password = "pw";
  o.tickets = std::make_shared<const std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t)>>(
      [&calls](std::uint64_t org) -> base::Task<std::optional<proto::AccessTicket>> {
        ++calls;
        proto::AccessTicket t;
        t.org = org;
        co_return t;
      });
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message().rfind("unexpected first host message AccessRequired", 0), 0u) << r->error().message();
  EXPECT_EQ(calls, 1);
}

TEST(ViewerConnect, ProviderTooSlowClosesWithNoTicket) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  ScriptedHost h({.password = "pw"});
  h.serve(says({HostMsg{HostMsg::AccessRequired{7}}}));
  auto o = h.options();
  o.password = "pw";
  base::Clock* clock = &h.clock;
  o.tickets = std::make_shared<const std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t)>>(
      [clock](std::uint64_t) -> base::Task<std::optional<proto::AccessTicket>> {
        co_await clock->sleep(16s);
        co_return proto::AccessTicket{};
      });
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o));
  ASSERT_TRUE(h.handshaken());
  h.advance_when_asked(h.vclock.now() + 15s);
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(auth_of(*r), secure::AuthError::AccessDenied);
  ASSERT_EQ(h.closed.wait_for(30s), std::future_status::ready);
  EXPECT_NE(h.closed.get().find("no ticket"), std::string::npos) << h.closed.get();
  EXPECT_TRUE(log.contains(fmt::format("[viewer] {} asks for an access ticket we cannot get", h.id)));
}

TEST(ViewerConnect, EachRejectReasonClosesRejectedWithItsError) {
  const std::vector<std::pair<proto::RejectReason, secure::AuthError>> cases = {
      {proto::RejectReason::Rejected, secure::AuthError::Rejected},
      {proto::RejectReason::NoAnswer, secure::AuthError::NoAnswer},
      {proto::RejectReason::AccessDenied, secure::AuthError::AccessDenied},
  };
  for (const auto& [reason, error] : cases) {
    SCOPED_TRACE(static_cast<int>(reason));
    ScriptedHost h({.password = "pw"});
    h.serve(says({HostMsg{HostMsg::Rejected{reason}}}));
    auto o = h.options();
    o.password = "pw";
    core::pins::Pins pins(std::nullopt);
    o.pins = &pins;
    core::viewer::EventSender events;
    auto f = h.connect(events, std::move(o));
    auto r = ScriptedHost::outcome(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(auth_of(*r), error);
    ASSERT_EQ(h.closed.wait_for(30s), std::future_status::ready);
    EXPECT_NE(h.closed.get().find("rejected"), std::string::npos) << h.closed.get();
    EXPECT_FALSE(pins.key(h.id));  // a refused attempt stores nothing
  }
}

TEST(ViewerConnect, PinMismatchClosesIdentityAndStoresNothing) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  ScriptedHost h({.password = "pw"});
  h.serve(says({HostMsg{HostMsg::Accepted{}}}));
  core::pins::Pins pins(std::nullopt);
  const auto other = proto::SigningKey::generate().public_key();
  pins.remember(h.id, other);
  auto o = h.options();
  o.password = "pw";
  o.pins = &pins;
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(auth_of(*r), secure::AuthError::BadIdentity);
  // The close comes before the host has set its side up; when the host sees it, it is "identity".
  if (h.closed.wait_for(3s) == std::future_status::ready) {
    EXPECT_NE(h.closed.get().find("identity"), std::string::npos) << h.closed.get();
  }
  EXPECT_EQ(pins.key(h.id), other);
  EXPECT_TRUE(log.contains(fmt::format("[viewer] {} came with another key than before, refused", h.id)));
}

TEST(ViewerConnect, FirstContactIsPinnedOnlyOnAcceptance) {
  ScriptedHost h({.password = "pw"});
  base::Channel<bool> go;
  h.serve([go](HostEnd& e) mutable -> base::Task<void> {
    (void)co_await go.recv();
    HostMsg accepted{HostMsg::Accepted{}};
    (void)co_await e.send(std::move(accepted));
    co_await e.drain();
  });
  core::pins::Pins pins(std::nullopt);
  auto o = h.options();
  o.password = "pw";
  o.pins = &pins;
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o));
  ASSERT_TRUE(h.handshaken());
  EXPECT_FALSE(pins.key(h.id));
  go.try_send(true);
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(pins.key(h.id), h.host_key.public_key());
  h.close(**r);
}

TEST(ViewerConnect, ForcedP2pFailureRetriesOnceWithoutRelays) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  ScriptedHost h({.password = "pw"});
  h.serve(says({HostMsg{HostMsg::Accepted{}}}));
  std::vector<bool> attempts;
  auto real = core::viewer::route_open(ScriptedHost::timings());
  auto s = h.seams();
  s.open_direct = [&attempts, real](std::string server, std::uint64_t host, const proto::SigningKey& key,
                                    core::route::diag::ConnectTrace& trace,
                                    bool relays) -> base::Task<base::Result<core::viewer::Opened>> {
    attempts.push_back(relays);
    if (attempts.size() == 1) co_return base::fail(core::transport::p2p_failed());
    co_return co_await real(std::move(server), host, key, trace, relays);
  };
  core::route::diag::ConnectTrace trace(h.clock);
  auto o = h.options();
  o.password = "pw";
  o.trace = &trace;
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o), std::move(s));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ(attempts, (std::vector<bool>{true, false}));
  EXPECT_TRUE(trace.snapshot().retried);
  EXPECT_TRUE(trace.snapshot().unattended);  // with a password
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[viewer] direct connection failed, trying once more") != std::string::npos;
                          }),
            1);
  h.close(**r);
}

TEST(ViewerConnect, OtherRouteFailureIsNotRetried) {
  ScriptedHost h;
  int calls = 0;
  auto s = h.seams();
  s.open_direct = [&calls](std::string, std::uint64_t, const proto::SigningKey&, core::route::diag::ConnectTrace&,
                           bool) -> base::Task<base::Result<core::viewer::Opened>> {
    ++calls;
    co_return base::fail("host offline");
  };
  core::viewer::EventSender events;
  auto f = h.connect(events, h.options(), std::move(s));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(calls, 1);
}

// A grant secret sent as the first message stays out of the error (and so out of the log).
TEST(ViewerConnect, UnexpectedFirstMessageKeepsSecretsOut) {
  ScriptedHost h({.password = "pw"});
  h.serve(says({HostMsg{HostMsg::ReconnectGrant{"grant-secret-123", 600}}}));
  auto o = h.options();
  o.password = "pw";
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  const auto text = r->error().message();
  EXPECT_EQ(text.rfind("unexpected first host message ReconnectGrant", 0), 0u) << text;
  EXPECT_EQ(text.find("grant-secret-123"), std::string::npos) << text;
  EXPECT_NE(text.find("600"), std::string::npos) << text;
}

}  // namespace
