// The frame handler and the datagram video receiver, with an H.264 SPS and PPS made by libx264
// (High profile, level 3.1, 640x360) and slices of our own, on a virtual clock.
#include "core/viewer/video_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/fec/fec.hpp"
#include "core/record/record_thread.hpp"
#include "core/session/outbox.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

using namespace std::chrono_literals;
using core::viewer::EventSender;
using core::viewer::VideoIn;
using core::viewer::ViewerEvent;
using proto::ViewerMsg;
namespace viewer = core::viewer;
namespace event = core::viewer::event;
namespace fec = core::fec;

namespace {

using Bytes = std::vector<std::uint8_t>;

// From `ffmpeg -f lavfi -i testsrc=size=640x360 -c:v libx264 -profile:v high -level 3.1`.
const Bytes kSps{0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0xa0, 0x2f, 0xf9, 0x70, 0x11, 0x00, 0x00,
                 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x18, 0x31, 0x96};
const Bytes kPps{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

void put_nal(Bytes& au, const Bytes& nal) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), nal.begin(), nal.end());
}

// A slice NAL unit of `len` bytes (header included) that holds no start code.
Bytes slice(std::uint8_t type, std::size_t len) {
  Bytes s(len, 0xA5);
  s[0] = type;
  return s;
}

Bytes keyframe(std::size_t slice_len = 100, const Bytes& pps = kPps) {
  Bytes au;
  put_nal(au, {0x09, 0x10});  // access unit delimiter
  put_nal(au, kSps);
  put_nal(au, pps);
  put_nal(au, slice(0x65, slice_len));
  return au;
}
Bytes bare_keyframe(std::size_t slice_len = 100) {
  Bytes au;
  put_nal(au, slice(0x65, slice_len));
  return au;
}
Bytes delta(std::size_t slice_len = 50) {
  Bytes au;
  put_nal(au, slice(0x41, slice_len));
  return au;
}
// The 4-byte length-prefixed form of one slice.
Bytes prefixed(const Bytes& nal) {
  Bytes out{static_cast<std::uint8_t>(nal.size() >> 24), static_cast<std::uint8_t>(nal.size() >> 16),
            static_cast<std::uint8_t>(nal.size() >> 8), static_cast<std::uint8_t>(nal.size())};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

enum class Kind { Ack, Ask, Loss, Other };
Kind kind(const ViewerMsg& m) {
  if (m.is<ViewerMsg::VideoAck>()) return Kind::Ack;
  if (m.is<ViewerMsg::RequestKeyframe>()) return Kind::Ask;
  if (m.is<ViewerMsg::VideoLoss>()) return Kind::Loss;
  return Kind::Other;
}

// Lane 0 of a session outbox, its reading end, the event channel and a virtual clock.
struct Session {
  asio::io_context io;
  std::optional<core::outbox::Inbox<ViewerMsg>> inbox;
  std::optional<viewer::Lane> lane0;
  EventSender events;
  base::VirtualClock clock;

  void poll() {
    io.restart();
    io.poll();
  }

  Session() {
    auto [out, in] = core::outbox::outbox<ViewerMsg>();
    inbox.emplace(std::move(in));
    lane0.emplace(out.lane(core::outbox::Lane::Control));
  }

  // Everything queued on lane 0 so far.
  std::vector<ViewerMsg> sent() {
    std::vector<ViewerMsg> out;
    for (auto n = lane0->queued(); n > 0; --n) {
      std::optional<std::optional<ViewerMsg>> m;
      tl_test::spawn(io, inbox->next(), [&](std::optional<ViewerMsg> v) { m = std::move(v); });
      while (!m) poll();
      out.push_back(std::move(**m));
    }
    return out;
  }
  std::vector<Kind> sent_kinds() {
    std::vector<Kind> k;
    for (auto& m : sent()) k.push_back(kind(m));
    return k;
  }
  std::vector<ViewerEvent> received() {
    std::vector<ViewerEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

struct MemorySink final : core::rec::Sink {
  std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
  base::Status write(std::span<const std::uint8_t> b) override {
    bytes->insert(bytes->end(), b.begin(), b.end());
    return {};
  }
  base::Status patch(std::uint64_t at, std::span<const std::uint8_t> b) override {
    if (at + b.size() > bytes->size()) return base::fail("patch past the end");
    std::copy(b.begin(), b.end(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }
};

std::shared_ptr<core::rec::Slot> recording(base::Clock& clock) {
  auto slot = std::make_shared<core::rec::Slot>(clock, [] { return std::unique_ptr<core::rec::AacEncode>(); });
  slot->start(std::make_unique<MemorySink>(), {});
  return slot;
}

TEST(VideoIn, DeltaFramesBeforeAConfigurationAreAckedAskedAndDropped) {
  Session s;
  auto slot = recording(s.clock);
  VideoIn in(nullptr, slot, s.clock);
  for (std::uint32_t i = 0; i < 10; ++i) in.frame(false, i, delta(), *s.lane0, s.events);
  auto msgs = s.sent();
  ASSERT_EQ(msgs.size(), 20u);
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(kind(msgs[2 * i]), Kind::Ack);
    EXPECT_EQ(msgs[2 * i].get_if<ViewerMsg::VideoAck>()->timestamp_ms, i);
    EXPECT_EQ(kind(msgs[2 * i + 1]), Kind::Ask);
  }
  EXPECT_TRUE(s.received().empty());
  auto outcome = slot->stop();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE(**outcome);  // nothing was recorded
}

TEST(VideoIn, KeyframeAnnouncesItsConfigurationBeforeItsFrame) {
  Session s;
  VideoIn in(nullptr, nullptr, s.clock);
  in.frame(true, 42, keyframe(), *s.lane0, s.events);
  auto ev = s.received();
  ASSERT_EQ(ev.size(), 2u);
  const auto& config = std::get<event::VideoConfig>(ev[0]);
  EXPECT_EQ(config.codec, "avc1.64001f");
  EXPECT_EQ(config.width, 640u);
  EXPECT_EQ(config.height, 360u);
  Bytes avcc{1, 0x64, 0x00, 0x1f, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(kSps.size())};
  avcc.insert(avcc.end(), kSps.begin(), kSps.end());
  avcc.insert(avcc.end(), {1, 0, static_cast<std::uint8_t>(kPps.size())});
  avcc.insert(avcc.end(), kPps.begin(), kPps.end());
  EXPECT_EQ(config.description.size(), 11 + kSps.size() + kPps.size());
  EXPECT_EQ(config.description, avcc);
  const auto& frame = std::get<event::VideoFrame>(ev[1]);
  EXPECT_EQ(frame.data, prefixed(slice(0x65, 100)));  // delimiter, SPS and PPS left out
  EXPECT_EQ(frame.stamp, 42u);
  EXPECT_TRUE(frame.key);
  EXPECT_EQ(s.sent_kinds(), std::vector<Kind>{Kind::Ack});
}

TEST(VideoIn, OnlyNewParameterSetsAnnounceAConfiguration) {
  Session s;
  VideoIn in(nullptr, nullptr, s.clock);
  auto configs = [&] {
    int n = 0;
    for (auto& e : s.received()) n += std::holds_alternative<event::VideoConfig>(e);
    return n;
  };
  in.frame(true, 1, bare_keyframe(), *s.lane0, s.events);  // no sets: delivered, nothing announced
  auto first = s.received();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::VideoFrame>(first[0]));
  EXPECT_FALSE(in.configured());

  in.frame(true, 2, keyframe(), *s.lane0, s.events);
  EXPECT_EQ(configs(), 1);
  in.frame(true, 3, keyframe(), *s.lane0, s.events);
  EXPECT_EQ(configs(), 0);
  Bytes other_pps = kPps;
  other_pps.back() = 0xC8;
  in.frame(true, 4, keyframe(100, other_pps), *s.lane0, s.events);
  EXPECT_EQ(configs(), 1);
  // A change of codec (even to the same one) makes the next keyframe announce again.
  in.set_codec(proto::VideoCodec::H264);
  EXPECT_FALSE(in.configured());
  in.frame(true, 5, keyframe(100, other_pps), *s.lane0, s.events);
  EXPECT_EQ(configs(), 1);
}

TEST(VideoIn, UnparsableSetsAreRememberedAndTheFrameStillGoesOut) {
  Session s;
  VideoIn in(nullptr, nullptr, s.clock);
  Bytes au;
  put_nal(au, {0x67, 0x64, 0x00});  // an SPS too short to name a profile and level
  put_nal(au, kPps);
  put_nal(au, slice(0x65, 20));
  in.frame(true, 1, au, *s.lane0, s.events);
  auto ev = s.received();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::VideoFrame>(ev[0]));
  EXPECT_TRUE(in.configured());
  in.frame(false, 2, delta(), *s.lane0, s.events);  // configured: no keyframe asks
  EXPECT_EQ(s.received().size(), 1u);
  EXPECT_EQ(s.sent_kinds(), (std::vector<Kind>{Kind::Ack, Kind::Ack}));
}

TEST(VideoIn, GateLetsThroughUpToExactly64MiB) {
  struct Row {
    std::uint64_t queued;
    std::size_t unit;  // Annex-B bytes of the frame
    bool passes;
  };
  const std::size_t unit = delta(1000).size();
  const Row rows[] = {
      {0, (std::size_t{64} << 20) + 1, true},  // an empty gate lets any frame through
      {viewer::frame_gate_limit - unit, unit, true},
      {viewer::frame_gate_limit - unit + 1, unit, false},
      {UINT64_MAX - 10, unit, false},  // the sum saturates
  };
  for (const auto& row : rows) {
    Session s;
    auto gate = std::make_shared<std::atomic<std::uint64_t>>(0);
    VideoIn in(gate, nullptr, s.clock);
    in.frame(true, 0, keyframe(), *s.lane0, s.events);
    (void)s.received();
    (void)s.sent();
    gate->store(row.queued);
    const Bytes au = delta(row.unit - 4);
    ASSERT_EQ(au.size(), row.unit);
    in.frame(false, 7, au, *s.lane0, s.events);
    auto ev = s.received();
    SCOPED_TRACE(row.queued);
    if (row.passes) {
      ASSERT_EQ(ev.size(), 1u);
      const auto& f = std::get<event::VideoFrame>(ev[0]);
      EXPECT_EQ(gate->load(), row.queued + f.data.size());
      EXPECT_EQ(s.sent_kinds(), std::vector<Kind>{Kind::Ack});
    } else {
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(gate->load(), row.queued);
      EXPECT_EQ(s.sent_kinds(), (std::vector<Kind>{Kind::Ack, Kind::Ask}));
      EXPECT_TRUE(in.awaiting_keyframe());
    }
  }
}

TEST(VideoIn, HeldFramesAskAtMostEvery500msAndWaitForAKeyframeThatFits) {
  Session s;
  auto gate = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto slot = recording(s.clock);
  VideoIn in(gate, slot, s.clock);
  gate->store(viewer::frame_gate_limit);  // full: every frame is held, the first keyframe too
  auto asks = [&] {
    auto k = s.sent_kinds();
    return std::count(k.begin(), k.end(), Kind::Ask);
  };
  in.frame(true, 0, keyframe(), *s.lane0, s.events);  // configures, then is held
  EXPECT_EQ(asks(), 1);
  s.clock.advance(100ms);
  in.frame(false, 100, delta(), *s.lane0, s.events);
  EXPECT_EQ(asks(), 0);
  s.clock.advance(500ms);
  in.frame(false, 600, delta(), *s.lane0, s.events);
  EXPECT_EQ(asks(), 1);
  auto ev = s.received();
  ASSERT_EQ(ev.size(), 1u);  // only the configuration
  EXPECT_TRUE(std::holds_alternative<event::VideoConfig>(ev[0]));

  // The application catches up: delta frames still wait for a keyframe.
  gate->store(0);
  in.frame(false, 700, delta(), *s.lane0, s.events);
  EXPECT_TRUE(s.received().empty());
  in.frame(true, 800, keyframe(), *s.lane0, s.events);
  ev = s.received();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::get<event::VideoFrame>(ev[0]).key);
  EXPECT_FALSE(in.awaiting_keyframe());
  in.frame(false, 900, delta(), *s.lane0, s.events);
  EXPECT_EQ(s.received().size(), 1u);

  // The frames held back were recorded all the same.
  auto outcome = slot->stop();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(**outcome);
}

TEST(VideoIn, FramesAreAckedWhenTheApplicationHasGone) {
  Session s;
  VideoIn in(nullptr, nullptr, s.clock);
  s.events.close();
  in.frame(true, 1, keyframe(), *s.lane0, s.events);
  in.frame(false, 2, delta(), *s.lane0, s.events);
  EXPECT_EQ(s.sent_kinds(), (std::vector<Kind>{Kind::Ack, Kind::Ack}));
}

TEST(VideoIn, LossReportFigures) {
  struct Row {
    fec::Counters c;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> sent;
  };
  const Row rows[] = {
      {{.shards = 40}, std::nullopt},  // shards but no frame finished: nothing
      {{.shards = 40, .data_shards = 30}, std::pair{std::uint16_t{0}, std::uint16_t{0}}},
      {{.data_shards = 30, .missing = 3}, std::pair{std::uint16_t{100}, std::uint16_t{0}}},
      {{.data_shards = 3, .missing = 2}, std::pair{std::uint16_t{666}, std::uint16_t{0}}},
      {{.data_shards = 10, .lost = 70000, .missing = 90}, std::pair{std::uint16_t{1000}, std::uint16_t{65535}}},
      {{.lost = 2}, std::pair{std::uint16_t{0}, std::uint16_t{2}}},
      {{.data_shards = UINT32_MAX, .missing = UINT32_MAX}, std::pair{std::uint16_t{1000}, std::uint16_t{0}}},
  };
  for (const auto& row : rows) {
    auto r = viewer::loss_report(row.c);
    ASSERT_EQ(r.has_value(), row.sent.has_value());
    if (r) {
      EXPECT_EQ(r->permille, row.sent->first);
      EXPECT_EQ(r->frames, row.sent->second);
    }
  }
}

// The receiver task fed with the datagrams of whole frames.
struct Receiving : Session {
  viewer::VideoDatagrams datagrams{viewer::video_datagram_capacity};
  std::shared_ptr<viewer::Cells> cells = std::make_shared<viewer::Cells>();
  bool ended = false;

  Receiving() {
    asio::co_spawn(io,
                   viewer::receive_video(datagrams, cells, *lane0, events, nullptr, nullptr, clock),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     ended = true;
                   });
    poll();
  }
  ~Receiving() {
    datagrams.close();
    poll();
  }
  // Sends the shards of one frame, leaving out those listed.
  void send(std::uint32_t no, const Bytes& au, bool key, bool hevc, std::vector<std::size_t> skip = {}) {
    auto shards = fec::split(au, no, key, hevc, no * 10, 64, 0.0f);
    ASSERT_TRUE(shards);
    for (std::size_t i = 0; i < shards->size(); ++i)
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) {
        ASSERT_TRUE(datagrams.try_send((*shards)[i]));
      }
    poll();
  }
  void pass(std::chrono::milliseconds d) {
    for (auto step = 0ms; step < d; step += 10ms) {
      clock.advance(10ms);
      poll();
    }
  }
};

TEST(ReceiveVideo, RebuiltFramesReachTheHandlerAndTheCounters) {
  Receiving r;
  const Bytes key = keyframe(300);
  r.send(0, key, true, false);
  auto ev = r.received();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::VideoConfig>(ev[0]).codec, "avc1.64001f");
  EXPECT_EQ(std::get<event::VideoFrame>(ev[1]).stamp, 0u);
  EXPECT_TRUE(r.cells->video_arrived.load());
  EXPECT_EQ(r.cells->video_bytes.load(), key.size());

  // A codec flag that changes makes the handler announce again, even with equal sets.
  r.send(1, key, true, true);
  ev = r.received();
  ASSERT_EQ(ev.size(), 1u);  // H.265 sets absent: no configuration, the frame still goes out
  EXPECT_TRUE(std::holds_alternative<event::VideoFrame>(ev[0]));
  r.send(2, key, true, false);
  ev = r.received();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::VideoConfig>(ev[0]));
  EXPECT_EQ(r.sent_kinds(), (std::vector<Kind>{Kind::Ack, Kind::Ack, Kind::Ack}));

  // A clean period reports {0, 0} and logs nothing.
  LogCapture log;
  r.pass(1000ms);
  auto msgs = r.sent();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].is<ViewerMsg::VideoLoss>());
  const auto& loss = *msgs[0].get_if<ViewerMsg::VideoLoss>();
  EXPECT_EQ(loss.lost_permille, 0u);
  EXPECT_EQ(loss.lost_frames, 0u);
  EXPECT_FALSE(log.contains("[video]"));
  // A period with nothing finished sends nothing.
  r.pass(1100ms);
  EXPECT_TRUE(r.sent().empty());
}

TEST(ReceiveVideo, LossAsksAtOnceThenAboutOnceASecondAndIsReported) {
  Receiving r;
  LogCapture log;
  r.send(0, keyframe(300), true, false);
  (void)r.sent();
  (void)r.received();
  r.send(1, delta(300), false, false, {0, 1});  // two shards gone, one recovery shard: lost
  r.send(2, delta(300), false, false);
  r.pass(100ms);  // the frame is given up within its time limit
  auto kinds = r.sent_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Ask), 1);
  // Frame 2 completes while a keyframe is awaited: skipped, acknowledged, counted.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Ack), 1);
  EXPECT_TRUE(r.received().empty());

  r.pass(1000ms);
  auto msgs = r.sent();
  int asks = 0;
  std::optional<ViewerMsg::VideoLoss> loss;
  for (auto& m : msgs) {
    asks += kind(m) == Kind::Ask;
    if (auto* l = m.get_if<ViewerMsg::VideoLoss>()) loss = *l;
  }
  EXPECT_EQ(asks, 1);  // still waiting: a second ask a second after the first
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->lost_frames, 1u);
  EXPECT_GT(loss->lost_permille, 0u);
  EXPECT_LE(loss->lost_permille, 1000u);
  EXPECT_TRUE(log.contains("frames rebuilt, 1 lost"));

  // A keyframe ends the wait: no more asks.
  r.send(3, keyframe(300), true, false);
  (void)r.sent();
  r.pass(1500ms);
  for (auto& m : r.sent()) EXPECT_NE(kind(m), Kind::Ask);
  auto ev = r.received();
  ASSERT_EQ(ev.size(), 1u);  // the same sets as before: no new configuration
  EXPECT_TRUE(std::get<event::VideoFrame>(ev[0]).key);
}

TEST(ReceiveVideo, EndsWhenTheChannelClosesAfterTakingWhatIsQueued) {
  Receiving r;
  auto shards = fec::split(keyframe(300), 0, true, false, 5, 64, 0.0f);
  ASSERT_TRUE(shards);
  for (auto& d : *shards) ASSERT_TRUE(r.datagrams.try_send(d));
  r.datagrams.close();
  r.poll();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.received().size(), 2u);
  EXPECT_EQ(r.clock.sleepers(), 0u);  // the ticker ended with it
}

}  // namespace
