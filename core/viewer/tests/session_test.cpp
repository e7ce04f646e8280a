// The session loop against the scripted host: every HostMsg kind, the rate report, and how a
// session ends (its close reason, the teardown, Closed as the last event).
#include <gtest/gtest.h>

#include <map>

#include "base/short_code.hpp"
#include "core/sound/adpcm.hpp"
#include "testing/far_side_host.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace viewer_test;
using core::viewer::ViewerEvent;
namespace event = core::viewer::event;

using HostAlternatives = decltype(std::declval<HostMsg>().value);
template <std::size_t... I>
std::vector<HostMsg> every_host_msg(std::index_sequence<I...>) {
  return {HostMsg{std::variant_alternative_t<I, HostAlternatives>{}}...};
}

const char* const event_names[] = {
    "AwaitingApproval", "Permissions",  "Manageable",  "ManageDone",       "ReconnectGrant",       "ManageList",
    "Hello",            "HostVersion",  "Chat",        "WakeAddresses",    "PrivacyOff",           "PrivacyLost",
    "PrintAsk",         "Printing",     "Printed",     "Capture",          "TextFocus",            "DeviceScreen",
    "DeviceScreenRefused", "Windows",   "WindowPreview", "Apps",           "ShownApp",             "Popups",
    "PopupImage",       "ShownClosed",  "ShownSize",   "MicFailed",        "Stats",                "Throughput",
    "VideoConfig",      "VideoFrame",   "Cursor",      "CursorShape",      "Displays",             "HostAudioUnavailable",
    "ScreenUnavailable", "DirListing",  "Transfer",    "ClipboardOffer",   "ClipboardFilesResult", "Closed"};
static_assert(std::size(event_names) == std::variant_size_v<ViewerEvent>);

// A session that the host accepted; the host then runs `after`.
struct Session {
  ScriptedHost h{{.password = "pw"}};
  core::viewer::EventSender events;
  std::optional<core::viewer::ViewerHandle> handle;

  // `adjust` changes the scripted host's seams before the viewer connects.
  explicit Session(std::function<base::Task<void>(HostEnd&)> after,
                   const std::function<void(core::viewer::ConnectSeams&)>& adjust = {}) {
    h.serve([after](HostEnd& e) -> base::Task<void> {
      HostMsg accepted{HostMsg::Accepted{}};
      (void)co_await e.send(std::move(accepted));
      co_await after(e);
    });
    auto o = h.options();
    o.password = "pw";
    auto seams = h.seams();
    if (adjust) adjust(seams);
    auto f = h.connect(events, std::move(o), std::move(seams));
    auto r = ScriptedHost::outcome(f);
    EXPECT_TRUE(r && *r);
    if (r && *r) handle.emplace(std::move(**r));
  }
  // The teardown's bounded waits (for the writer, for the endpoint) run on the virtual clock:
  // moves it when the viewer waits for one.
  void move_teardown_waits() {
    if (h.clock.asked(h.vclock.now() + 1s)) h.vclock.advance(1s);
  }
  // Events up to and with Closed, Throughput left out.
  std::vector<ViewerEvent> until_closed() {
    std::vector<ViewerEvent> out;
    eventually([&] {
      move_teardown_waits();
      while (auto e = events.try_recv()) {
        if (std::holds_alternative<event::Throughput>(*e)) continue;
        out.push_back(std::move(*e));
        if (std::holds_alternative<event::Closed>(out.back())) return true;
      }
      return false;
    });
    return out;
  }
  static std::string reason(const std::vector<ViewerEvent>& ev) {
    if (ev.empty() || !std::holds_alternative<event::Closed>(ev.back())) return "(no Closed)";
    return std::get<event::Closed>(ev.back()).reason;
  }
};

TEST(ViewerSessionLoop, EveryHostMessageKind) {
  auto all = every_host_msg(std::make_index_sequence<std::variant_size_v<HostAlternatives>>());
  // Kinds that become an event of the same name; the rest are passed over here (file messages
  // without a download asked for, print jobs while printing is off, clipboard contents the loop
  // puts on the board).
  const std::set<std::string> to_event = {
      "Hello",      "AudioUnavailable", "DirListing",     "ScreenUnavailable", "Permissions", "ClipboardFiles", "HostVersion",
      "Cursor",     "CursorShape",      "Displays",       "Capture",           "Manageable",  "ManageDone",
      "ReconnectGrant", "ManageList",   "TextFocus",      "Chat",              "WakeAddresses", "PrivacyOff",
      "PrivacyLost", "DeviceScreen",    "Windows",        "WindowPreview",     "Apps",        "ShownApp",
      "Popups",     "PopupImage",       "ShownClosed",    "ShownSize",         "DeviceScreenRefused"};
  std::vector<HostMsg> script;
  std::vector<std::string> want;
  for (auto& m : all) {
    if (m.is<HostMsg::Bye>()) continue;  // last, below
    std::string kind(proto::codec::kind_name(m));
    if (auto* c = m.get_if<HostMsg::Chat>()) c->text = "  hello  ";
    script.push_back(m);
    if (kind == "AudioUnavailable") kind = "HostAudioUnavailable";
    if (kind == "ClipboardFiles") kind = "ClipboardOffer";  // the host's files become an offer
    if (to_event.contains(std::string(proto::codec::kind_name(m)))) want.push_back(kind);
  }
  script.push_back(HostMsg{HostMsg::Chat{"   "}});  // only white space: no event
  script.push_back(HostMsg{HostMsg::Bye{}});
  want.push_back("Closed");
  Session s([script](HostEnd& e) -> base::Task<void> {
    for (const auto& m : script) (void)co_await e.send(m);
    co_await e.drain();
  });
  ASSERT_TRUE(s.handle);
  auto ev = s.until_closed();
  std::vector<std::string> got;
  for (const auto& e : ev) got.push_back(event_names[e.index()]);
  // The first Stats of the session is silent.
  EXPECT_EQ(got, want) << Session::reason(ev);
  EXPECT_EQ(Session::reason(ev), "host_disconnected");
  auto chat = std::find_if(ev.begin(), ev.end(), [](const ViewerEvent& e) { return std::holds_alternative<event::Chat>(e); });
  ASSERT_NE(chat, ev.end());
  EXPECT_EQ(std::get<event::Chat>(*chat).text, "hello");
  auto hello = std::find_if(ev.begin(), ev.end(), [](const ViewerEvent& e) { return std::holds_alternative<event::Hello>(e); });
  ASSERT_NE(hello, ev.end());
  EXPECT_EQ(std::get<event::Hello>(*hello).fingerprint, core::pins::fingerprint(s.h.host_key.public_key()));
  ASSERT_EQ(s.h.closed.wait_for(30s), std::future_status::ready);
  EXPECT_NE(s.h.closed.get().find("bye"), std::string::npos) << s.h.closed.get();
}

TEST(ViewerSessionLoop, RateReportOverTheVirtualInterval) {
  base::Channel<bool> go;
  LogCapture log;
  Session s([go](HostEnd& e) mutable -> base::Task<void> {
    HostMsg first{HostMsg::Stats{5000, 20}};
    (void)co_await e.send(std::move(first));
    HostMsg video{HostMsg::Video{true, 0, proto::codec::Bytes(1000, 0)}};
    (void)co_await e.send(std::move(video));
    (void)co_await go.recv();
    HostMsg second{HostMsg::Stats{6000, 30}};
    (void)co_await e.send(std::move(second));
    HostMsg bye{HostMsg::Bye{}};
    (void)co_await e.send(std::move(bye));
    co_await e.drain();
  });
  ASSERT_TRUE(s.handle);
  ASSERT_TRUE(eventually([&] { return s.handle->cells()->video_bytes.load() == 1000; }));
  s.h.vclock.advance(2s);
  go.try_send(true);
  auto ev = s.until_closed();
  std::vector<event::Stats> stats;
  for (const auto& e : ev)
    if (auto* st = std::get_if<event::Stats>(&e)) stats.push_back(*st);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].bitrate_kbps, 4u);  // 8000 bits over 2 s
  EXPECT_EQ(stats[0].rtt_ms, 30u);
  EXPECT_TRUE(log.contains("[rate] host target 6000 kbps, received 4 kbps, rtt 30 ms"));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[rate]") != std::string::npos; }), 1);
}

TEST(ViewerSessionLoop, LocalCloseEndsWithViewerLeftAndBye) {
  Session s([](HostEnd& e) -> base::Task<void> { co_await e.drain(); });
  ASSERT_TRUE(s.handle);
  const auto stats = s.handle->connection().stats();  // the meter's counters
  EXPECT_GT(stats.udp_bytes_in, 0u);
  EXPECT_GT(stats.udp_bytes_out, 0u);
  s.handle->close();
  auto ev = s.until_closed();
  EXPECT_EQ(Session::reason(ev), "viewer_left");
  ASSERT_EQ(s.h.closed.wait_for(30s), std::future_status::ready);
  EXPECT_NE(s.h.closed.get().find("bye"), std::string::npos) << s.h.closed.get();
  auto got = s.h.end->received();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().is<ViewerMsg::Bye>());
  EXPECT_FALSE(s.handle->mic_on());
  EXPECT_TRUE(s.handle->cells()->ended.load());
}

TEST(ViewerSessionLoop, OversizedFrameEndsWithItsErrorCode) {
  Session s([](HostEnd& e) -> base::Task<void> {
    std::vector<std::uint8_t> bad = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0};  // 16,777,217
    (void)co_await e.send_raw(std::move(bad));
    co_await e.drain();
  });
  ASSERT_TRUE(s.handle);
  auto ev = s.until_closed();
  const auto reason = Session::reason(ev);
  const auto want = std::string(base::short_code(proto::frame::too_large(16'777'217, proto::secure::stream_limit)));
  EXPECT_EQ(reason, want);
  EXPECT_NE(reason, "connection_lost");
}

TEST(ViewerSessionLoop, EndOfStreamIsConnectionLost) {
  Session s([](HostEnd& e) -> base::Task<void> {
    (void)e.stream->finish();
    co_await e.drain();
  });
  ASSERT_TRUE(s.handle);
  auto ev = s.until_closed();
  EXPECT_EQ(Session::reason(ev), "connection_lost");
}

TEST(ViewerSessionLoop, TearsDownWhenNobodyReadsEvents) {
  base::Channel<bool> go;
  Session s([go](HostEnd& e) mutable -> base::Task<void> {
    (void)co_await go.recv();
    HostMsg bye{HostMsg::Bye{}};
    (void)co_await e.send(std::move(bye));
    co_await e.drain();
  });
  ASSERT_TRUE(s.handle);
  s.events.close();
  go.try_send(true);
  ASSERT_TRUE(eventually([&] {
    s.move_teardown_waits();
    return s.h.closed.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_NE(s.h.closed.get().find("bye"), std::string::npos) << s.h.closed.get();
  EXPECT_TRUE(eventually([&] { return s.handle->cells()->ended.load(); }));
}

// 20 ms of 48 kHz mono sound, as the host sends it.
proto::AudioPacket tone_packet() {
  std::vector<std::int16_t> pcm(960);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.13));
  core::audio::StepState st{};
  return {48000, 1, core::audio::encode_from(pcm, 1, st)};
}

// The host sends `packets` sound packets on the stream, then its version `mark`, by which the
// test knows that the loop has handled the sound.
base::Task<void> sound_then_mark(HostEnd& e, int packets, std::string mark) {
  for (int i = 0; i < packets; ++i) {
    HostMsg sound{HostMsg::Audio{tone_packet()}};
    (void)co_await e.send(std::move(sound));
  }
  HostMsg version{HostMsg::HostVersion{std::move(mark)}};
  (void)co_await e.send(std::move(version));
}

// The host's side of the sound tests: for each number n the test orders, n sound packets and
// then the mark n; a negative number is a Bye.
base::Task<void> sound_on_order(HostEnd& e, base::Channel<int> orders) {
  for (;;) {
    auto n = co_await orders.recv();
    if (!n || *n < 0) break;
    co_await sound_then_mark(e, *n, std::to_string(*n));
  }
  HostMsg bye{HostMsg::Bye{}};
  (void)co_await e.send(std::move(bye));
  co_await e.drain();
}

// Orders `n` packets and waits until the loop has handled them.
bool sound(Session& s, base::Channel<int>& orders, int n) {
  if (!orders.try_send(n)) return false;
  auto mark = next_event<event::HostVersion>(s.events);
  return mark && mark->version == std::to_string(n);
}

// Orders one packet at a time until the loop plays one (the stream player starts on its own and
// the packets before it is up are not played); the first player's state, once it has played.
core::audio::SharedPlayback until_played(Session& s, base::Channel<int>& orders) {
  core::audio::SharedPlayback pb;
  const bool played = eventually([&] {
    if (!sound(s, orders, 1)) return true;
    pb = s.h.players->player(0);
    return pb && !pb->lock()->queue.empty();
  });
  return played && pb && !pb->lock()->queue.empty() ? pb : nullptr;
}

// The scripted host's stream player, held back until the test opens `gate`.
void hold_player(core::viewer::ConnectSeams& seams, std::shared_future<void> gate) {
  seams.session.stream_player = [start = seams.session.stream_player, gate] {
    gate.wait();
    return start();
  };
}

// Opens a gate when it goes, unless the test did (before the session goes: a start held at the
// gate must not outlive the host's context).
struct OpenAtEnd {
  std::promise<void>& gate;
  bool opened = false;
  void open() {
    if (!std::exchange(opened, true)) gate.set_value();
  }
  ~OpenAtEnd() { open(); }
};

TEST(ViewerSessionLoop, StreamSoundPlaysOnOnePlayerAtTheVolumeUntilTheTeardown) {
  base::Channel<int> orders;
  Session s([orders](HostEnd& e) { return sound_on_order(e, orders); });
  ASSERT_TRUE(s.handle);
  auto& players = *s.h.players;
  auto pb = until_played(s, orders);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->lock()->queue.size(), 960u);
  EXPECT_EQ(pb->lock()->volume, 1.0f);
  ASSERT_TRUE(sound(s, orders, 3));
  EXPECT_EQ(pb->lock()->queue.size(), 4u * 960);

  s.handle->set_volume(0.25f);
  ASSERT_TRUE(sound(s, orders, 1));
  EXPECT_EQ(players.count(), 1);  // the same player goes on
  EXPECT_EQ(pb->lock()->queue.size(), 5u * 960);
  EXPECT_EQ(pb->lock()->volume, 0.25f);

  orders.try_send(-1);
  auto ev = s.until_closed();
  EXPECT_EQ(Session::reason(ev), "host_disconnected");
  // The teardown dropped the player: with its output thread gone, only the test holds its state.
  const std::weak_ptr<core::audio::PlaybackLock> state = pb;
  pb.reset();
  {
    std::lock_guard l(players.m);
    players.started.clear();
  }
  EXPECT_TRUE(state.expired());
}

TEST(ViewerSessionLoop, LoopReadsOnWhileTheStreamPlayerStarts) {
  base::Channel<int> orders;
  std::promise<void> gate;
  Session s([orders](HostEnd& e) { return sound_on_order(e, orders); },
            [opened = gate.get_future().share()](core::viewer::ConnectSeams& seams) { hold_player(seams, opened); });
  OpenAtEnd opener{gate};
  ASSERT_TRUE(s.handle);
  auto& players = *s.h.players;
  // The first packet starts the player; while it starts, the loop goes on to the marks.
  ASSERT_TRUE(sound(s, orders, 2));
  ASSERT_TRUE(sound(s, orders, 2));
  EXPECT_EQ(players.count(), 0);

  opener.open();
  auto pb = until_played(s, orders);
  ASSERT_TRUE(pb);
  // Only what came once it was up: the four packets before were not played.
  EXPECT_EQ(pb->lock()->queue.size(), 960u);
  ASSERT_TRUE(sound(s, orders, 2));
  EXPECT_EQ(pb->lock()->queue.size(), 3u * 960);
  EXPECT_EQ(players.count(), 1);  // one start for all the packets that came while it ran

  orders.try_send(-1);
  EXPECT_EQ(Session::reason(s.until_closed()), "host_disconnected");
}

TEST(ViewerSessionLoop, ByeWhileTheStreamPlayerStartsEndsTheSessionAndDropsTheLatePlayer) {
  base::Channel<int> orders;
  std::promise<void> gate;
  Session s([orders](HostEnd& e) { return sound_on_order(e, orders); },
            [opened = gate.get_future().share()](core::viewer::ConnectSeams& seams) { hold_player(seams, opened); });
  OpenAtEnd opener{gate};
  ASSERT_TRUE(s.handle);
  auto& players = *s.h.players;
  ASSERT_TRUE(sound(s, orders, 1));
  orders.try_send(-1);
  // Closed comes while the start is still held.
  EXPECT_EQ(Session::reason(s.until_closed()), "host_disconnected");
  EXPECT_EQ(players.count(), 0);

  opener.open();
  core::audio::SharedPlayback pb;
  ASSERT_TRUE(eventually([&] { return (pb = players.player(0)) != nullptr; }));
  const std::weak_ptr<core::audio::PlaybackLock> state = pb;
  pb.reset();
  {
    std::lock_guard l(players.m);
    players.started.clear();
  }
  EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

TEST(ViewerSessionLoop, StreamPlayerThatCannotStartIsLoggedOnceAndNotRetried) {
  LogCapture log;
  base::Channel<int> orders;
  Session s([orders](HostEnd& e) { return sound_on_order(e, orders); });
  ASSERT_TRUE(s.handle);
  {
    std::lock_guard l(s.h.players->m);
    s.h.players->refuse = base::Error("no speaker");
  }
  const auto logged = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("[viewer] cannot play host sound: no speaker") != std::string::npos;
    });
  };
  ASSERT_TRUE(sound(s, orders, 3));
  ASSERT_TRUE(eventually([&] { return logged() == 1; }));
  ASSERT_TRUE(sound(s, orders, 3));
  EXPECT_EQ(s.h.players->count(), 1);
  EXPECT_EQ(logged(), 1);
  orders.try_send(-1);
  EXPECT_EQ(Session::reason(s.until_closed()), "host_disconnected");
}

TEST(ViewerSessionLoop, NoTicketRenewalWithoutASetUpTicket) {
  int calls = 0;
  ScriptedHost h({.password = "pw"});
  h.serve([](HostEnd& e) -> base::Task<void> {
    HostMsg accepted{HostMsg::Accepted{}};
    (void)co_await e.send(std::move(accepted));
    co_await e.drain();
  });
  auto o = h.options();
  o.password = "pw";
  o.tickets = std::make_shared<const std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t)>>(
      [&calls](std::uint64_t) -> base::Task<std::optional<proto::AccessTicket>> {
        ++calls;
        co_return proto::AccessTicket{};
      });
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o));
  auto r = ScriptedHost::outcome(f);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(h.clock.asked(h.vclock.now() + 30s));
  h.vclock.advance(61s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);
  h.close(**r);
}

}  // namespace

namespace {

// A host that accepts and then only reads until the connection ends.
void accept_and_read(ScriptedHost& h) {
  h.serve([](HostEnd& e) -> base::Task<void> {
    HostMsg accepted{HostMsg::Accepted{}};
    (void)co_await e.send(std::move(accepted));
    co_await e.drain();
  });
}

// The scripted host's seams, with a sound sender that holds `token` until it is aborted.
core::viewer::ConnectSeams holding_seams(ScriptedHost& h, std::shared_ptr<int> token) {
  auto s = h.seams();
  s.session.send_sound = [token](core::quic::Connection, proto::secure::DatagramSealer,
                                 base::Channel<core::viewer::SoundItem>) -> base::Task<void> {
    return [](std::shared_ptr<int> held) -> base::Task<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      (void)held;
    }(token);
  };
  return s;
}

std::optional<core::viewer::ViewerHandle> connect_holding(ScriptedHost& h, core::viewer::EventSender& events,
                                                          std::shared_ptr<int> token) {
  auto o = h.options();
  o.password = "pw";
  auto f = h.connect(events, std::move(o), holding_seams(h, std::move(token)));
  auto r = ScriptedHost::outcome(f);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

}  // namespace

TEST(ViewerSessionTasks, DroppingTheHandleMidSessionEndsItsTasks) {
  ScriptedHost h{{.password = "pw"}};
  accept_and_read(h);
  core::viewer::EventSender events;
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  auto handle = connect_holding(h, events, std::move(token));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(held.expired()) << "the sound sender runs";
  handle.reset();
  EXPECT_TRUE(eventually([&] { return held.expired(); }));
  // Aborted, not ended: no Closed.
  while (auto e = events.try_recv()) EXPECT_FALSE(std::holds_alternative<event::Closed>(*e));
}

TEST(ViewerSessionTasks, StopEndsEveryTaskBeforeClosed) {
  ScriptedHost h{{.password = "pw"}};
  accept_and_read(h);
  core::viewer::EventSender events;
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  auto handle = connect_holding(h, events, std::move(token));
  ASSERT_TRUE(handle);

  // Closed is emitted by the loop and read here: the sound sender must be gone by then.
  std::promise<void> stopped;
  auto done = stopped.get_future();
  asio::co_spawn(
      h.io,
      [](core::viewer::ViewerHandle& v, std::promise<void>& p) -> base::Task<void> {
        co_await v.stop();
        p.set_value();
      }(*handle, stopped),
      asio::detached);
  std::optional<ViewerEvent> last;
  bool expired_at_closed = false;
  ASSERT_TRUE(eventually([&] {
    if (h.clock.asked(h.vclock.now() + 1s)) h.vclock.advance(1s);
    while (auto e = events.try_recv()) {
      if (std::holds_alternative<event::Closed>(*e)) expired_at_closed = held.expired();
      last = std::move(*e);
    }
    return done.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(expired_at_closed);
  ASSERT_TRUE(last && std::holds_alternative<event::Closed>(*last));
  EXPECT_EQ(std::get<event::Closed>(*last).reason, "viewer_left");
}

