// The viewer's errand up to the host's decision, against the scripted host: what the viewer
// waits through, when its 75 s wait starts anew, and the access ticket. The viewer waits on the
// scripted host's virtual clock.
#include <gtest/gtest.h>

#include <atomic>

#include "core/viewer/errand.hpp"
#include "testing/far_side_host.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace viewer_test;
using Replies = base::Result<std::vector<proto::ErrandReply>>;
using Provider = std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t)>;

base::Task<Replies> errand_on_route(std::string server, core::viewer::ErrandParams p) {
  core::route::diag::ConnectTrace trace;
  auto opened =
      co_await core::route::viewer::open_direct(server, p.host_id, *p.key, trace, std::nullopt, ScriptedHost::timings());
  if (!opened) co_return base::fail(std::move(opened).error());
  p.host_key = opened->peer_key;
  auto r = co_await core::viewer::errand(opened->connection, std::move(p));
  opened->connection.close();
  co_return r;
}

// Starts an errand without asks on `h`, with the password "secret" and the given ticket provider.
std::future<Replies> start_errand(ScriptedHost& h, std::optional<Provider> tickets = std::nullopt) {
  core::viewer::ErrandParams p;
  p.key = &h.viewer_key;
  p.name = "phone";
  p.password = "secret";
  p.host_id = h.id;
  p.clock = &h.clock;
  if (tickets) p.tickets = std::make_shared<const Provider>(std::move(*tickets));
  return asio::co_spawn(asio::make_strand(h.io), errand_on_route(h.server(), std::move(p)), asio::use_future);
}

// Waits (real time) for the errand, then until the host has seen the connection close.
Replies finish(ScriptedHost& h, std::future<Replies>& f) {
  if (f.wait_for(60s) != std::future_status::ready) return base::fail("the viewer did not finish");
  auto r = f.get();
  EXPECT_EQ(h.closed.wait_for(30s), std::future_status::ready);
  return r;
}

TEST(ViewerErrandAdmission, ChatRestartsTheWaitAndNoAsksGiveAnEmptyList) {
  LogCapture log;
  ScriptedHost h({.password = "secret"});
  base::Channel<bool> go;
  h.serve([go](HostEnd& e) mutable -> base::Task<void> {
    (void)co_await go.recv();
    HostMsg chat{HostMsg::Chat{"one moment"}};
    (void)co_await e.send(std::move(chat));
    (void)co_await go.recv();
    HostMsg accepted{HostMsg::Accepted{}};
    (void)co_await e.send(std::move(accepted));
    co_await e.drain();
  });
  const auto start = h.vclock.now();
  auto f = start_errand(h);
  ASSERT_TRUE(h.handshaken());
  // The handshake's limit and then the first wait for the host's word both end at 75 s.
  ASSERT_TRUE(eventually([&] { return h.clock.asked(start + 75s, 2); }));
  h.vclock.advance(70s);
  go.try_send(true);
  // The chat line at 70 s starts the wait anew: it now ends at 145 s, and 80 s passes unharmed.
  ASSERT_TRUE(eventually([&] { return h.clock.asked(start + 145s); }));
  h.vclock.advance(10s);
  go.try_send(true);
  auto r = finish(h, f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST(ViewerErrandAdmission, SecondAccessRequiredIsIgnored) {
  LogCapture log;
  ScriptedHost h({.password = "secret"});
  h.serve([](HostEnd& e) -> base::Task<void> {
    HostMsg ask{HostMsg::AccessRequired{7}};
    (void)co_await e.send(ask);
    auto t = co_await e.next();
    if (t && t->is<ViewerMsg::AccessTicket>()) {
      (void)co_await e.send(ask);
      HostMsg accepted{HostMsg::Accepted{}};
      (void)co_await e.send(std::move(accepted));
    }
    co_await e.drain();
  });
  // A ticket the first time only: a second request that were not ignored would fail the errand.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto f = start_errand(h, [calls](std::uint64_t org) -> base::Task<std::optional<proto::AccessTicket>> {
    if (calls->fetch_add(1) > 0) co_return std::nullopt;
    proto::AccessTicket t;
    t.org = org;
    co_return t;
  });
  auto r = finish(h, f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(calls->load(), 1);
  auto got = h.end->received();
  ASSERT_FALSE(got.empty());
  auto* ticket = got.front().get_if<ViewerMsg::AccessTicket>();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->ticket.org, 7u);
}

TEST(ViewerErrandAdmission, RefusalsAndSilence) {
  struct Case {
    std::string name;
    std::vector<HostMsg> says;
    bool slow_provider = false;  // a provider that answers only after 16 s; none when false
    std::chrono::seconds advance{};  // how far the clock moves once the viewer waits that long
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rejected", {HostMsg{HostMsg::Rejected{proto::RejectReason::Rejected}}}, false, 0s, "access_denied"},
      {"ticket without provider", {HostMsg{HostMsg::AccessRequired{7}}}, false, 0s, "access_denied"},
      {"provider too slow", {HostMsg{HostMsg::AccessRequired{7}}}, true, 15s, "access_denied"},
      {"silence", {}, false, 75s, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedHost h({.password = "secret"});
    h.serve([says = c.says](HostEnd& e) -> base::Task<void> {
      for (const auto& m : says) (void)co_await e.send(m);
      co_await e.drain();
    });
    std::optional<Provider> provider;
    base::Clock* clock = &h.clock;
    if (c.slow_provider)
      provider = [clock](std::uint64_t) -> base::Task<std::optional<proto::AccessTicket>> {
        co_await clock->sleep(16s);
        co_return proto::AccessTicket{};
      };
    const auto start = h.vclock.now();
    auto f = start_errand(h, std::move(provider));
    if (c.advance > 0s) {
      // "silence": the handshake's limit and the wait for the host's word end at the same instant.
      const std::size_t times = c.advance == 75s ? 2 : 1;
      ASSERT_TRUE(eventually([&] { return h.clock.asked(start + c.advance, times); }));
      h.vclock.advance(c.advance);
    }
    auto r = finish(h, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
