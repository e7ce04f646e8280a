// The handle and the side tasks without a network: the hold rule, close, the microphone's
// generations, ticket renewal, the state forwarders and the throughput meter, on virtual time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/viewer/handle.hpp"
#include "core/viewer/sound.hpp"
#include "testing/run_task.hpp"
#include "core/viewer/loop.hpp"
#include "core/viewer/tasks.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using core::viewer::ViewerEvent;
using proto::ViewerMsg;
namespace event = core::viewer::event;

using Alternatives = decltype(std::declval<ViewerMsg>().value);

template <std::size_t... I>
std::vector<ViewerMsg> every_viewer_msg(std::index_sequence<I...>) {
  return {ViewerMsg{std::variant_alternative_t<I, Alternatives>{}}...};
}

struct Bench {
  std::pair<core::viewer::Outbox, core::viewer::Inbox> lanes = core::outbox::outbox<ViewerMsg>();
  core::viewer::EventSender events;
  std::shared_ptr<core::viewer::Cells> cells = std::make_shared<core::viewer::Cells>();
  base::Channel<core::viewer::SoundItem> sound{core::viewer::sound_capacity};
  std::optional<core::viewer::ViewerHandle> handle;

  explicit Bench(core::viewer::MicStart mic = {}) {
    auto [spill, forwarder] = core::viewer::Spill::make(lanes.first.lane(core::outbox::Lane::Control));
    (void)forwarder;  // nothing overflows in these tests
    handle.emplace(core::viewer::ViewerHandle::Parts{
        lanes.first, std::move(spill), core::quic::Connection{}, cells, sound, events, base::Watch<bool>(false),
        base::Watch<bool>(false), std::make_shared<base::Guarded<std::optional<core::audio::WavTap>>>("tap"),
        std::move(mic), false, nullptr, std::nullopt, std::nullopt, &base::Clock::real(), shared_executors()},
        core::viewer::ViewerHandle::Owned{std::make_shared<base::TaskGroup>(base::Runtime::shared().executor()),
                                          std::nullopt});
  }
  static core::viewer::Executors shared_executors() {
    auto& rt = base::Runtime::shared();
    return {rt.executor(), rt.blocking_pool().get_executor()};
  }
  std::vector<ViewerMsg> queued() {
    std::vector<ViewerMsg> out;
    while (auto m = lanes.second.try_next()) out.push_back(std::move(*m));
    return out;
  }
};

TEST(ViewerHandle, HoldRuleDropsExactlyTheHeldKinds) {
  auto all = every_viewer_msg(std::make_index_sequence<std::variant_size_v<Alternatives>>());
  ASSERT_EQ(all.size(), 44u);
  const std::set<std::size_t> held = {0, 3, 7, 8, 9, 11, 12, 19, 25, 30};
  for (bool hold : {true, false}) {
    Bench b;
    b.cells->held.store(hold);
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      b.handle->send(all[i]);
      const auto got = b.queued();
      const bool dropped = hold && held.contains(i);
      ASSERT_EQ(got.size(), dropped ? 0u : 1u);
      if (!dropped) { EXPECT_EQ(got[0].index(), i); }
    }
  }
}

TEST(ViewerHandle, CloseTwiceAndOnAFullLane) {
  Bench b;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(b.lanes.first.try_send(core::outbox::Lane::Control, ViewerMsg{ViewerMsg::LocalCursor{}}));
  b.handle->close();
  b.handle->close();
  EXPECT_TRUE(b.cells->left.load());
  EXPECT_EQ(b.handle->volume(), 0.0f);
  const auto q = b.queued();
  EXPECT_EQ(q.size(), 64u);  // Bye did not fit and was dropped
  EXPECT_TRUE(std::none_of(q.begin(), q.end(), [](const ViewerMsg& m) { return m.is<ViewerMsg::Bye>(); }));
  Bench room;
  room.handle->close();
  room.handle->close();
  const auto both = room.queued();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].is<ViewerMsg::Bye>() && both[1].is<ViewerMsg::Bye>());
}

// A capture that counts its stops; its start waits for the test's go.
struct FakeMic {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  bool fail = false;
  int starts = 0;
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);

  struct Capture final : core::viewer::MicCapture {
    explicit Capture(std::shared_ptr<std::atomic<int>> s) : stopped(std::move(s)) {}
    ~Capture() override { ++*stopped; }
    std::shared_ptr<std::atomic<int>> stopped;
  };

  core::viewer::MicStart start() {
    return [this](std::optional<std::string>, std::function<void(proto::AudioPacket)>)
               -> base::Result<std::unique_ptr<core::viewer::MicCapture>> {
      std::unique_lock l(m);
      ++starts;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
      if (fail) return base::fail("no such device");
      return std::unique_ptr<core::viewer::MicCapture>(std::make_unique<Capture>(stopped));
    };
  }
  void release() {
    std::lock_guard l(m);
    go = true;
    cv.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return starts >= n; });
  }
};

bool wait_until(const std::function<bool()>& p) {
  for (int i = 0; i < 5000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ViewerHandle, MicOffBeforeTheDeviceOpensInstallsNothing) {
  FakeMic mic;
  Bench b(mic.start());
  b.handle->set_mic(true);
  mic.wait_started(1);
  b.handle->set_mic(false);
  mic.release();
  ASSERT_TRUE(wait_until([&] { return mic.stopped->load() == 1; }));
  EXPECT_FALSE(b.handle->mic_on());
  // On again: this start is current and stays.
  b.handle->set_mic(true);
  ASSERT_TRUE(wait_until([&] { return b.handle->mic_on(); }));
  EXPECT_EQ(mic.stopped->load(), 1);
  b.handle->set_mic(false);
  EXPECT_FALSE(b.handle->mic_on());
  EXPECT_EQ(mic.stopped->load(), 2);
}

TEST(ViewerHandle, FailedMicStartReportsMicFailed) {
  FakeMic mic;
  mic.fail = true;
  Bench b(mic.start());
  LogCapture log;
  b.handle->set_mic(true);
  b.handle->set_mic(false);  // also when switched off meanwhile
  mic.release();
  ASSERT_TRUE(wait_until([&] { return b.events.size() > 0; }));
  auto e = b.events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<event::MicFailed>(*e));
  EXPECT_FALSE(b.handle->mic_on());
  EXPECT_TRUE(log.contains("[viewer] microphone: no such device"));
}

TEST(ViewerHandle, MicAfterTheSessionEndedStartsNothing) {
  FakeMic mic;
  mic.release();
  Bench b(mic.start());
  b.cells->ended.store(true);
  b.handle->set_mic(true);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(mic.starts, 0);
  EXPECT_FALSE(b.handle->mic_on());
}

// Runs what is ready, then moves the clock to the next deadline, until `limit` from now.
void drive_until(asio::io_context& io, base::VirtualClock& clock, base::Clock::Mono until) {
  for (;;) {
    io.restart();
    io.poll();
    auto next = clock.next_deadline();
    if (!next || *next > until) {
      if (clock.now() < until) clock.advance(until - clock.now());
      io.restart();
      io.poll();
      return;
    }
    clock.advance(*next - clock.now());
  }
}

using Provider = std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t)>;

TEST(ViewerTasks, TicketRenewalEveryThirtySeconds) {
  asio::io_context io;
  base::VirtualClock clock;
  auto [out, inbox] = core::outbox::outbox<ViewerMsg>();
  int calls = 0;
  auto provider = std::make_shared<const Provider>([&calls](std::uint64_t org) -> base::Task<std::optional<proto::AccessTicket>> {
    ++calls;
    proto::AccessTicket t;
    t.org = org;
    co_return t;
  });
  const auto start = clock.now();
  asio::co_spawn(io, core::viewer::ticket_task(out.lane(core::outbox::Lane::Control), provider, 9, 123456789, clock),
                 asio::detached);
  drive_until(io, clock, start + 30s - 1ms);
  EXPECT_FALSE(inbox.try_next());
  drive_until(io, clock, start + 30s);
  auto m = inbox.try_next();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->is<ViewerMsg::AccessTicket>());
  EXPECT_EQ(m->get_if<ViewerMsg::AccessTicket>()->ticket.org, 9u);
  drive_until(io, clock, start + 60s);
  EXPECT_TRUE(inbox.try_next());
  EXPECT_EQ(calls, 2);
}

TEST(ViewerTasks, SilentProviderWarnsEveryFortyFiveSeconds) {
  asio::io_context io;
  base::VirtualClock clock;
  auto [out, inbox] = core::outbox::outbox<ViewerMsg>();
  base::Channel<bool> never;
  auto provider = std::make_shared<const Provider>([never](std::uint64_t) mutable -> base::Task<std::optional<proto::AccessTicket>> {
    (void)co_await never.recv();
    co_return std::nullopt;
  });
  LogCapture log;
  const auto start = clock.now();
  asio::co_spawn(io, core::viewer::ticket_task(out.lane(core::outbox::Lane::Control), provider, 9, 123456789, clock),
                 asio::detached);
  auto warnings = [&] {
    const auto l = log.lines();
    return std::count_if(l.begin(), l.end(), [](const std::string& s) {
      return s.find("[viewer] no fresh access ticket for 123456789") != std::string::npos;
    });
  };
  drive_until(io, clock, start + 45s - 1ms);
  EXPECT_EQ(warnings(), 0);
  drive_until(io, clock, start + 45s);
  EXPECT_EQ(warnings(), 1);
  drive_until(io, clock, start + 90s);
  EXPECT_EQ(warnings(), 2);
  EXPECT_FALSE(inbox.try_next());
  never.close();
  io.restart();
  io.poll();
}

TEST(ViewerTasks, RecordingFlippedWhileLaneIsFullSendsOneFalse) {
  asio::io_context io;
  base::VirtualClock clock;
  auto [out, inbox] = core::outbox::outbox<ViewerMsg>();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(out.try_send(core::outbox::Lane::Control, ViewerMsg{ViewerMsg::LocalCursor{}}));
  base::Watch<bool> recording(false);
  asio::co_spawn(io, core::viewer::forward_state(recording, out.lane(core::outbox::Lane::Control), &ViewerMsg::recording, clock),
                 asio::detached);
  io.poll();
  recording.set(true);
  io.restart();
  io.poll();
  recording.set(false);
  io.restart();
  io.poll();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(inbox.try_next());  // room again
  drive_until(io, clock, clock.now() + 100ms);
  auto m = inbox.try_next();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->is<ViewerMsg::Recording>());
  EXPECT_FALSE(m->get_if<ViewerMsg::Recording>()->on);
  EXPECT_FALSE(inbox.try_next());
  // The same value again still counts as a change.
  recording.set(false);
  drive_until(io, clock, clock.now() + 100ms);
  auto again = inbox.try_next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is<ViewerMsg::Recording>());
  recording.close();
  io.restart();
  io.poll();
}

TEST(ViewerTasks, MeterFirstTickSilentSecondAfterQuarterSecond) {
  asio::io_context io;
  base::VirtualClock clock;
  core::viewer::EventSender events;
  core::viewer::UdpCounters c;
  auto read = [&c] { return c; };
  const auto start = clock.now();
  asio::co_spawn(io, core::viewer::measure_throughput(read, events, clock), asio::detached);
  drive_until(io, clock, start + 249ms);
  EXPECT_EQ(events.size(), 0u);
  c.received = 1000;  // 8000 bits in 250 ms: 32 kbps
  c.sent = 2000;
  drive_until(io, clock, start + 250ms);
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  auto* t = std::get_if<event::Throughput>(&*e);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->received_kbps, 32u);
  EXPECT_EQ(t->sent_kbps, 64u);
  // Idle: an event every 250 ms all the same; the window stays near a second.
  drive_until(io, clock, start + 2s);
  EXPECT_EQ(events.size(), 7u);
  events.close();
  drive_until(io, clock, start + 3s);
  EXPECT_EQ(clock.sleepers(), 0u);  // ended once nobody reads
}

TEST(ViewerLoopParts, WakeAddressesAndRates) {
  std::vector<proto::MacAddress> in;
  in.push_back(proto::MacAddress{0, 0, 0, 0, 0, 0});  // all zero
  in.push_back(proto::MacAddress{1, 2, 3, 4, 5, 6});  // multicast
  for (std::uint8_t i = 0; i < 10; ++i) in.push_back(proto::MacAddress{2, 0, 0, 0, 0, i});
  auto out = core::viewer::wake_addresses(in);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out.front()[5], 0);
  EXPECT_EQ(out.back()[5], 7);
  EXPECT_EQ(core::viewer::received_kbps(1000, 1.0), 8u);
  EXPECT_EQ(core::viewer::received_kbps(1000, 0.0), 8000u);  // less than 1 ms counts 0.001 s
  EXPECT_EQ(core::viewer::received_kbps(std::uint64_t(1) << 60, 0.0), 4294967295u);
}

}  // namespace

namespace {

// The datagram reader hands video datagrams on, and when its source ends it closes the video
// channel, so that the video receiver (which runs until that channel closes) ends with it.
TEST(ViewerDatagrams, VideoPassesOnAndTheChannelClosesWhenReadingEnds) {
  proto::secure::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  proto::secure::DatagramSealer sealer{key};
  const std::vector<std::uint8_t> plain = {proto::session::video_datagram_mark, 1, 2, 3};
  auto sealed = sealer.seal(plain);
  ASSERT_TRUE(sealed);
  auto queue = std::make_shared<std::vector<std::vector<std::uint8_t>>>(std::vector<std::vector<std::uint8_t>>{*sealed});
  core::viewer::DatagramSource source = [queue]() -> base::Task<base::Result<std::vector<std::uint8_t>>> {
    if (queue->empty()) co_return base::fail("connection closed");
    auto d = std::move(queue->front());
    queue->erase(queue->begin());
    co_return d;
  };
  core::viewer::VideoDatagrams video(8);
  asio::io_context io;
  auto body = [&]() -> base::Task<bool> {
    co_await core::viewer::read_datagrams_from(source, proto::secure::DatagramOpener(key),
                                               std::make_shared<core::viewer::Cells>(), video, {},
                                               base::Runtime::shared().blocking_pool().get_executor());
    co_return true;
  };
  EXPECT_TRUE(tl_test::run(io, body()));
  auto got = video.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plain);
  EXPECT_TRUE(video.closed());
}

}  // namespace
