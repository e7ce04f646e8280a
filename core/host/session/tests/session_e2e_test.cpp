// Accepted viewers' sessions end to end: two QUIC endpoints on loopback, the real handshake on
// the session stream, the sealed writer, then the hand-off to the session with scripted
// parts; a scripted viewer reads what the host opens with and says what it wants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/version.hpp"
#include "base/runtime.hpp"
#include "core/host/handle.hpp"
#include "core/host/session/session.hpp"
#include "core/host/tests/scripted_part.hpp"
#include "core/host/tests/session_rig.hpp"
#include "core/services/desktop/device_name.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;

namespace {

constexpr std::uint64_t kHostId = 700'000'001;
constexpr std::uint64_t kViewerId = 900'000'002;

using host_test::until;

// What the test notes from its fakes, across threads.
struct Notes {
  void add(std::string s) {
    std::lock_guard l(m);
    list.push_back(std::move(s));
  }
  std::vector<std::string> all() const {
    std::lock_guard l(m);
    return list;
  }
  bool has(const std::string& s) const {
    auto a = all();
    return std::find(a.begin(), a.end(), s) != a.end();
  }
  mutable std::mutex m;
  std::vector<std::string> list;
};

// A task that notes its start, waits until it is aborted and notes its end.
base::Task<void> parked(std::shared_ptr<Notes> notes, std::string name) {
  notes->add("start " + name);
  struct End {
    std::shared_ptr<Notes> n;
    std::string name;
    ~End() { n->add("end " + name); }
  } end{notes, name};
  base::Channel<char> never;
  (void)co_await never.recv();
}

// One host and one viewer on loopback, with the host's state on a virtual clock.
struct Bench : host_test::SessionRig {
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();

  Bench() : SessionRig(kHostId, kViewerId) {
    kit.macs = [] { return std::vector<core::wol::Mac>{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}; };
  }

  // Runs the scenario on two threads; the session runs on a strand of its own.
  void run(std::function<base::Task<void>(Bench&)> scenario) {
    run_scenario([&] { return scenario(*this); });
  }

  // Hands the viewer to the session with `fill` applied to the record.
  base::Task<void> accept(proto::Permissions perms, const Fill* fill = nullptr) { return hand_over(perms, fill); }

  // The next `n` messages.
  base::Task<std::vector<HostMsg>> next_n(std::size_t n) {
    std::vector<HostMsg> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(co_await next());
    co_return out;
  }
  // The viewer's end of the stream once the host is done with it: true when nothing more comes
  // before it ends (or the connection closes).
  base::Task<bool> nothing_more() {
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await viewer_stream.read_some(buf);
    co_return !n || *n == 0;
  }
};

std::vector<std::string> kinds(const std::vector<HostMsg>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(proto::codec::kind_name(m));
  return out;
}

const HostEvent::SessionEnded* ended(const std::vector<HostEvent>& events) {
  return events.empty() ? nullptr : events.back().get_if<HostEvent::SessionEnded>();
}

// ---------------------------------------------------------------------------------------------

TEST(SessionE2e, OpensWithWhatThePermissionsAllow) {
  using P = proto::Permissions;
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    P perms;
    bool macs;
    Names kinds;
    Names manage;
    std::uint64_t input_events;
  };
  const Row rows[] = {
      {"control and admin",
       P{.control = true, .download = true, .admin = true},
       true,
       {"Accepted", "Permissions", "Capture", "Manageable", "WakeAddresses", "Hello", "HostVersion", "ClipboardFiles"},
       {"restart", "processes", "wake", "kill"},
       2},
      {"control, no address",
       P{.control = true},
       false,
       {"Accepted", "Permissions", "Capture", "Manageable", "Hello", "HostVersion", "ClipboardFiles"},
       {"processes", "wake"},
       2},
      {"view only", P{}, true, {"Accepted", "Permissions", "Capture", "Manageable", "Hello", "HostVersion"}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b;
    if (!row.macs) b.kit.macs = [] { return std::vector<core::wol::Mac>{}; };
    std::vector<HostMsg> got;
    std::vector<HostEvent> events;
    bool deciding_during = false;
    b.run([&](Bench&) -> base::Task<void> {
      co_await b.accept(row.perms);
      got = co_await b.next_n(row.kinds.size());
      deciding_during = b.shared->deciding.load();
      co_await b.send(ViewerMsg::Input{});
      co_await b.send(ViewerMsg::Input{});
      co_await b.send(ViewerMsg::Bye{});
      events = co_await b.events_to_end();
      co_await b.finished();
    });
    EXPECT_EQ(kinds(got), row.kinds);
    if (got.size() != row.kinds.size()) continue;
    EXPECT_EQ(got[1].get_if<HostMsg::Permissions>()->perms, row.perms);
    EXPECT_TRUE(got[2].get_if<HostMsg::Capture>()->allowed);
    EXPECT_EQ(got[3].get_if<HostMsg::Manageable>()->names, row.manage);
    for (const auto& m : got) {
      if (auto* w = m.get_if<HostMsg::WakeAddresses>()) {
        EXPECT_EQ(w->macs, (std::vector<proto::MacAddress>{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}));
      }
      if (auto* h = m.get_if<HostMsg::Hello>()) {
        EXPECT_EQ(h->os, "linux");
        EXPECT_EQ(h->host_name, core::device_name::host_name());
      }
      if (auto* v = m.get_if<HostMsg::HostVersion>()) {
        EXPECT_EQ(v->version, base::version);
      }
      if (auto* c = m.get_if<HostMsg::ClipboardFiles>()) {
        EXPECT_EQ(c->offer, proto::ClipFilesOffer{});
      }
    }
    ASSERT_EQ(events.size(), 2u);
    auto* started = events[0].get_if<HostEvent::SessionStarted>();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->name, "viewer");
    EXPECT_EQ(started->viewer_id, kViewerId);
    EXPECT_EQ(started->permissions, row.perms);
    ASSERT_TRUE(ended(events));
    EXPECT_EQ(ended(events)->reason, "viewer_left");
    EXPECT_EQ(ended(events)->summary.input_events, row.input_events);
    EXPECT_TRUE(deciding_during);                 // no other viewer while the session runs
    EXPECT_FALSE(b.shared->deciding.load());      // cleared once SessionEnded is out
    EXPECT_EQ(b.shared->pins.key(kViewerId), b.viewer_key.public_key());
    ASSERT_TRUE(b.outcome);
    EXPECT_TRUE(*b.outcome);
  }
}

TEST(SessionE2e, ChatFromBeforeAcceptanceComesFirst) {
  Bench b;
  std::vector<HostMsg> got;
  std::vector<HostEvent> events;
  b.run([&](Bench&) -> base::Task<void> {
    const Bench::Fill fill = [](core::host::Admitted& a) {
      a.pre.early = {"one", "two"};
      a.pre.hold("hello from the host");
    };
    co_await b.accept({}, &fill);
    got = co_await b.next_n(3);
    co_await b.send(ViewerMsg::Bye{});
    events = co_await b.events_to_end();
    co_await b.finished();
  });
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"Accepted", "Chat", "Permissions"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].get_if<HostEvent::Chat>()->text, "one");
  EXPECT_EQ(events[1].get_if<HostEvent::Chat>()->text, "two");
  EXPECT_TRUE(events[2].is<HostEvent::SessionStarted>());
  EXPECT_TRUE(events[3].is<HostEvent::SessionEnded>());
}

TEST(SessionE2e, EndReasons) {
  enum class How { Bye, ByeThenClose, Stop, TicketRunsOut, TicketRenewed, ConnectionClosed, KickBeforeStart };
  struct Row {
    const char* what;
    How how;
    bool viewer_gets_bye;
    const char* reason;
    bool grant_kept;
  };
  const Row rows[] = {
      {"viewer says bye", How::Bye, false, "viewer_left", true},
      {"viewer says bye and closes at once", How::ByeThenClose, false, "viewer_left", true},
      {"host stops", How::Stop, true, "host_disconnected", false},
      {"ticket runs out", How::TicketRunsOut, true, "access_revoked", false},
      {"ticket renewed in time", How::TicketRenewed, false, "viewer_left", true},
      {"connection closed", How::ConnectionClosed, false, "connection_lost", true},
      {"kick before the session", How::KickBeforeStart, false, "viewer_left", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The viewer closes the connection: nothing more can be read from it.
    const bool closed = row.how == How::ConnectionClosed || row.how == How::ByeThenClose;
    Bench b;
    const auto now = core::host::unix_now(b.clock);
    (void)b.shared->grants.issue(b.viewer_key.public_key(), {}, false, now);
    std::atomic<bool> renewed{false};
    b.kit.parts.push_back(host_test::handling([&](core::host::Handlers& h) {
      h.handle<ViewerMsg::AccessTicket>([&](core::host::SessionState& s, ViewerMsg) -> base::Task<core::host::Step> {
        s.ticket_deadline->store(s.ticket_deadline->load() + 3600);
        renewed = true;
        co_return std::nullopt;
      });
    }));
    std::vector<HostEvent> events;
    std::optional<HostMsg> after;  // what the viewer got after the opening
    bool clean_end = false;
    core::host::HostHandle handle(b.shared, base::Watch<bool>(false));
    b.run([&](Bench&) -> base::Task<void> {
      if (row.how == How::KickBeforeStart) b.shared->kick.modify([](std::uint64_t& n) { ++n; });
      const bool ticket = row.how == How::TicketRunsOut || row.how == How::TicketRenewed;
      const Bench::Fill fill = [&](core::host::Admitted& a) {
        if (ticket) {
          a.ticket = true;
          a.ticket_expiry = now + 60;
        }
      };
      co_await b.accept({}, &fill);
      (void)co_await b.next_n(6);  // the opening of a view-only session
      switch (row.how) {
        case How::Bye:
        case How::KickBeforeStart:
          co_await b.send(ViewerMsg::Bye{});
          break;
        case How::Stop:
          handle.stop();
          after = co_await b.next();
          break;
        case How::TicketRunsOut:
          co_await until([&] { return b.clock.sleepers() > 0; });
          b.clock.advance(61s);
          after = co_await b.next();
          break;
        case How::TicketRenewed: {
          co_await until([&] { return b.clock.sleepers() > 0; });
          ViewerMsg::AccessTicket renewal;  // its content is the stand-in handler's business
          co_await b.send(std::move(renewal));
          co_await until([&] { return renewed.load(); });
          b.clock.advance(61s);  // the first expiry passes
          co_await until([&] { return b.clock.sleepers() > 0; });
          co_await b.send(ViewerMsg::Bye{});
          break;
        }
        case How::ByeThenClose:
          co_await b.send(ViewerMsg::Bye{});
          b.viewer_conn.close(0, "bye");
          break;
        case How::ConnectionClosed:
          b.viewer_conn.close(0, "gone");
          break;
      }
      if (!closed) clean_end = co_await b.nothing_more();
      events = co_await b.events_to_end();
      co_await b.finished();
    });
    ASSERT_TRUE(ended(events));
    EXPECT_EQ(ended(events)->reason, row.reason);
    EXPECT_EQ(after.has_value(), row.viewer_gets_bye);
    if (after) {
      EXPECT_TRUE(after->is<HostMsg::Bye>());
    }
    if (!closed) {
      EXPECT_TRUE(clean_end);
    }
    EXPECT_EQ(b.shared->grants.peek(b.viewer_key.public_key(), now).has_value(), row.grant_kept);
  }
}

// Parts that note when they start and end, in this start order; the first starts the capture
// thread with `capture`.
void record_everything(Bench& b, core::host::CaptureStarter capture) {
  auto n = b.notes;
  auto shared = b.shared;
  auto park = [n](const char* name) {
    return host_test::running([n, name](core::host::SessionContext&) { return parked(n, name); }, name);
  };
  b.kit.parts = {
      host_test::starting([n, capture](core::host::SessionContext& ctx) {
        n->add("capture started");
        return ctx.start_capture(capture);
      }),
      park("rate control"),
      park("sound sender"),
      park("video sender"),
      host_test::running(
          [n, shared](core::host::SessionContext&) {
            n->add(fmt::format("voice on {} volume {}", shared->voice.value().on, shared->viewer_volume->load()));
            return parked(n, "host microphone");
          },
          "host microphone"),
      park("chat forwarder"),
      park("viewer sound"),
      park("clipboard watcher"),
  };
}

// A capture thread that runs `body`, then notes whether it was told to stop.
core::host::CaptureStarter capture_running(std::shared_ptr<Notes> n, std::function<void()> body) {
  return [n, body](core::host::CaptureStart start) {
    return core::host::CaptureThread::start([n, body, capture = start.capture] {
      body();
      n->add(capture->stop ? "capture ended after stop" : "capture ended before stop");
    });
  };
}

TEST(SessionE2e, TeardownStopsThePartsInReverseAndStopsTheCaptureBeforeWaitingForIt) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  Bench b;
  b.shared->voice.set(core::host::VoiceSetting{true, "mic"});
  b.shared->viewer_volume->store(0.0f);
  record_everything(b, [n = b.notes](core::host::CaptureStart s) {
    return core::host::CaptureThread::start([n, c = s.capture] {
      while (!c->stop) std::this_thread::sleep_for(1ms);
      n->add("capture saw stop");
    });
  });
  std::vector<HostEvent> events;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{true, true, true, true, true, true});
    (void)co_await b.next_n(8);
    b.shared->voice.modify([](core::host::VoiceSetting& v) { v.on = true; });  // the user turns it on
    co_await b.send(ViewerMsg::Bye{});
    events = co_await b.events_to_end();
    co_await b.finished();
  });
  ASSERT_TRUE(ended(events));
  EXPECT_EQ(ended(events)->reason, "viewer_left");
  const auto notes = b.notes->all();
  EXPECT_TRUE(b.notes->has("capture started"));
  EXPECT_TRUE(b.notes->has("voice on false volume 1"));
  EXPECT_TRUE(b.notes->has("capture saw stop"));
  EXPECT_FALSE(log.contains("capture thread did not stop in time"));
  std::vector<std::string> ends;
  for (const auto& s : notes)
    if (s.starts_with("end ")) ends.push_back(s.substr(4));
  EXPECT_EQ(ends, (std::vector<std::string>{"clipboard watcher", "viewer sound", "chat forwarder", "host microphone",
                                            "video sender", "sound sender", "rate control"}));
  EXPECT_EQ(b.shared->voice.value(), (core::host::VoiceSetting{false, "mic"}));
}

// A session whose task is aborted mid-run (its owner goes) leaves no task of its parts running:
// each part's tasks are aborted as the part goes, and each ends.
TEST(SessionE2e, ASessionDroppedMidRunLeavesNoTaskRunning) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  Bench b;
  record_everything(b, [](core::host::CaptureStart) -> base::Result<core::host::CaptureThread> {
    return base::fail("no screen here");
  });
  auto count = [&](std::string_view prefix) {
    const auto notes = b.notes->all();
    return std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    co_await until([&] { return count("start ") == 7; });
    b.drop_session();
    co_await until([&] { return b.handed_over.load(); });
    co_await until([&] { return count("end ") == 7; });
  });
  EXPECT_TRUE(b.dropped);
  EXPECT_EQ(count("end "), 7);
}

TEST(SessionE2e, ACaptureThreadThatNeverStopsIsLeftBehind) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  Bench b;
  auto release = std::make_shared<std::atomic<bool>>(false);
  record_everything(b, capture_running(b.notes, [release] {
                      while (!*release) std::this_thread::sleep_for(1ms);
                    }));
  std::vector<HostEvent> events;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    (void)co_await b.next_n(6);
    co_await b.send(ViewerMsg::Bye{});
    co_await until([&] { return b.clock.sleepers() > 0; });  // the wait for the capture thread
    b.clock.advance(core::host::kCaptureStopLimit);
    events = co_await b.events_to_end();
    co_await b.finished();
  });
  *release = true;
  ASSERT_TRUE(ended(events));
  EXPECT_EQ(ended(events)->reason, "viewer_left");
  EXPECT_TRUE(log.contains("[host] capture thread did not stop in time"));
}

TEST(SessionE2e, ACaptureThreadThatCannotStartIsToldOnce) {
  LogCapture log;  // first in, last out: the host below still logs while it stops
  Bench b;
  b.kit.parts.push_back(host_test::starting([](core::host::SessionContext& ctx) {
    return ctx.start_capture(
        [](core::host::CaptureStart) -> base::Result<core::host::CaptureThread> { return base::fail("no threads left"); });
  }));
  std::vector<HostMsg> got;
  std::vector<HostEvent> events;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true});
    got = co_await b.next_n(9);
    co_await b.send(ViewerMsg::Bye{});
    EXPECT_TRUE(co_await b.nothing_more());
    events = co_await b.events_to_end();
    co_await b.finished();
  });
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"Accepted", "Permissions", "Capture", "Manageable", "WakeAddresses",
                                                  "Hello", "HostVersion", "ScreenUnavailable", "ClipboardFiles"}));
  EXPECT_TRUE(log.contains("[host] capture thread: no threads left"));
  ASSERT_TRUE(ended(events));
  EXPECT_EQ(ended(events)->reason, "viewer_left");
}

TEST(SessionE2e, AnErrandIsServedAndClosedWithoutSessionEvents) {
  Bench b;
  std::vector<std::string> offered;
  b.kit.errand = [&](core::host::ErrandCall call) -> base::Task<base::Status> {
    offered = call.manage;
    co_return base::fail("errand went wrong");
  };
  std::optional<base::Error> closed;
  b.run([&](Bench&) -> base::Task<void> {
    const Bench::Fill fill = [](core::host::Admitted& a) {
      a.errand = true;
      a.chat_guard.reset();
      a.deciding.release();
    };
    co_await b.accept(proto::Permissions{.control = true}, &fill);
    co_await b.finished();
    closed = co_await b.viewer_conn.closed();
  });
  ASSERT_TRUE(b.outcome);
  ASSERT_FALSE(*b.outcome);
  EXPECT_EQ(b.outcome->error().message(), "errand went wrong");
  EXPECT_EQ(offered, (std::vector<std::string>{"processes", "wake"}));
  EXPECT_TRUE(host_test::drain(b.events).empty());
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->message().find("done"), std::string::npos) << closed->message();
}

}  // namespace
