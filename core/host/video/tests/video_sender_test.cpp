#include "core/host/video/video_sender.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::VideoLink;
using proto::HostMsg;
namespace quic = core::quic;

namespace {

// A connection that takes datagrams at once, with scripted limits, buffer space and outcomes.
class FakeLink final : public VideoLink {
public:
  explicit FakeLink(base::Clock& c) : clock(c) {}

  std::optional<std::size_t> max_datagram_size() const override { return limit; }
  std::size_t datagram_send_space() const override {
    if (spaces.empty()) return buffer;
    auto s = spaces.front();
    spaces.pop_front();
    return s;
  }
  std::size_t datagram_send_buffer() const override { return buffer; }
  bool closed() const override { return is_closed; }
  base::Task<quic::DatagramOutcome> send_datagram(std::vector<std::uint8_t> data) override {
    if (!outcomes.empty()) {
      auto o = outcomes.front();
      outcomes.pop_front();
      if (o != quic::DatagramOutcome::sent) co_return o;
    }
    if (limit && data.size() > *limit) co_return quic::DatagramOutcome::too_large;
    sent.push_back(std::move(data));
    sent_at.push_back(clock.now());
    co_return quic::DatagramOutcome::sent;
  }
  quic::Stats stats() const override {
    quic::Stats s;
    s.rtt = rtt;
    s.cwnd = cwnd;
    return s;
  }

  base::Clock& clock;
  std::optional<std::size_t> limit = 1452;
  std::size_t buffer = quic::TransportConfig{}.datagram_send_buffer;
  mutable std::deque<std::size_t> spaces;
  std::deque<quic::DatagramOutcome> outcomes;
  bool is_closed = false;
  std::chrono::nanoseconds rtt = 40ms;
  std::uint64_t cwnd = 120'000;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<base::Clock::Mono> sent_at;
};

proto::secure::Key test_key() {
  proto::secure::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

HostMsg frame(std::size_t bytes, bool key = false) {
  return HostMsg::Video{key, 1234, std::vector<std::uint8_t>(bytes, 0x42)};
}

struct Header {
  std::uint32_t frame_no;
  std::uint16_t index, k, m;
  std::uint8_t flags;
};

struct SenderHarness {
  base::VirtualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(clock);
  core::host::VideoSealer sealer =
      std::make_shared<base::Guarded<proto::secure::DatagramSealer>>("sealer", proto::secure::DatagramSealer(test_key()));
  proto::secure::DatagramOpener opener{test_key()};
  base::Channel<HostMsg> frames{3};
  std::shared_ptr<core::host::StreamCells> cells = std::make_shared<core::host::StreamCells>();
  bool ended = false;

  void start() {
    asio::co_spawn(io, core::host::send_video(link, sealer, frames, cells, clock), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    run();
  }
  // Runs what is ready, moving the virtual clock to each sleeper's deadline.
  void run() {
    for (int i = 0; i < 10'000; ++i) {
      io.restart();
      io.poll();
      auto next = clock.next_deadline();
      if (!next) return;
      clock.advance(*next - clock.now());
    }
  }
  void put(HostMsg m) {
    ASSERT_TRUE(frames.try_send(std::move(m)));
    run();
  }
  // The header of the i-th sent datagram (each is opened once: the opener refuses repeats).
  std::vector<std::vector<std::uint8_t>> opened;
  Header header(std::size_t i) {
    while (opened.size() < link->sent.size()) {
      auto plain = opener.open(link->sent[opened.size()]);
      EXPECT_TRUE(plain);
      opened.push_back(plain.value_or(std::vector<std::uint8_t>(20)));
    }
    const auto& p = opened.at(i);
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8); };
    return Header{static_cast<std::uint32_t>(p[1] | p[2] << 8 | p[3] << 16 | p[4] << 24), u16(5), u16(7), u16(9),
                  p[11]};
  }
};

struct SenderFixture : SenderHarness, ::testing::Test {};

}  // namespace

TEST(VideoSender, ShardSizeFollowsTheDatagramLimit) {
  struct Case {
    std::size_t limit, shard;
  } cases[] = {{1452, 1400}, {1200, 1156}, {1245, 1200}, {108, 64}, {107, 64}, {20, 64}, {0, 64}, {65535, 1400}};
  for (auto [limit, shard] : cases) EXPECT_EQ(core::host::shard_size(limit), shard) << limit;
}

TEST(VideoSender, PacingBudgetFromTheCongestionWindow) {
  auto p = core::host::pacing_budget(40ms, 120'000);
  EXPECT_EQ(p.burst, 60'000u);
  EXPECT_NEAR(p.rate, 3'000'000.0, 1e-3);
  EXPECT_EQ(core::host::pacing_wait(100'000, p), 10ms);  // 13.3 ms clamped
  EXPECT_EQ(core::host::pacing_wait(60'001, p), 1ms);    // raised to 1 ms
  EXPECT_EQ(core::host::pacing_wait(63'000, p), 1ms);

  EXPECT_EQ(core::host::pacing_budget(100ms, 12'000).burst, 4096u);  // 2400 raised
  auto zero = core::host::pacing_budget(0ns, 100'000);                 // counts as 1 ms
  EXPECT_NEAR(zero.rate, 100'000'000.0, 1e-3);
  EXPECT_EQ(zero.burst, 1'048'576u);
  EXPECT_EQ(core::host::pacing_budget(10ms, 0).rate, 1.0);
}

TEST(VideoSender, LossRatio) {
  struct Case {
    std::uint16_t permille, frames;
    float ratio;
  } cases[] = {{0, 0, 0.1f}, {0, 1, 0.2f}, {100, 0, 0.4f}, {1000, 5, 0.5f}, {30, 0, 0.19f}};
  for (auto [permille, frames, ratio] : cases)
    EXPECT_NEAR(core::host::loss_ratio(permille, frames), ratio, 1e-6) << permille << "/" << frames;
}

TEST_F(SenderFixture, FramesAreShardedSealedAndNumbered) {
  start();
  put(frame(3000, true));
  // 3000 bytes in 1400-byte shards: 3 data shards, 2 recovery shards (a keyframe's least).
  ASSERT_EQ(link->sent.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(link->sent[i].size(), 1400u + 44u);
    auto h = header(i);
    EXPECT_EQ(h.frame_no, 0u);
    EXPECT_EQ(h.index, i);
    EXPECT_EQ(h.k, 3u);
    EXPECT_EQ(h.m, 2u);
    EXPECT_EQ(h.flags, 1u);  // keyframe, H.264
  }
  cells->fec_ratio = 0.5f;  // read afresh for the next frame
  put(frame(3000));
  ASSERT_EQ(link->sent.size(), 5u + 5u);
  EXPECT_EQ(header(5).frame_no, 1u);
  EXPECT_EQ(header(5).m, 2u);  // ceil(3 x 0.5)
  EXPECT_EQ(header(5).flags, 0u);
  EXPECT_FALSE(ended);
}

TEST_F(SenderFixture, UnavailableDatagramsDropFramesWithoutUsingNumbers) {
  start();
  link->limit.reset();
  put(frame(500));
  put(frame(500));
  EXPECT_TRUE(link->sent.empty());
  link->limit = 1452;
  put(frame(500));
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(header(0).frame_no, 0u);
}

TEST_F(SenderFixture, CodecAnnouncementMarksLaterFrames) {
  start();
  put(HostMsg::VideoCodec{proto::VideoCodec::Hevc});
  EXPECT_TRUE(link->sent.empty());
  put(frame(100, true));
  EXPECT_EQ(header(0).flags, 3u);
  put(HostMsg::Stats{1, 2});  // anything else is dropped
  put(HostMsg::VideoCodec{proto::VideoCodec::H264});
  put(frame(100));
  EXPECT_EQ(header(link->sent.size() - 1).flags, 0u);
  EXPECT_EQ(header(link->sent.size() - 1).frame_no, 1u);
}

TEST_F(SenderFixture, ShrunkLimitCutsTheFrameShortButUsesItsNumber) {
  LogCapture log;
  start();
  link->limit = 100;  // shard 64, sealed 108: never fits
  put(frame(500));
  EXPECT_TRUE(link->sent.empty());
  EXPECT_TRUE(log.contains("[video] datagram limit shrank mid-frame"));
  link->limit = 1452;
  put(frame(500));
  ASSERT_FALSE(link->sent.empty());
  EXPECT_EQ(header(0).frame_no, 1u);
}

TEST(VideoSender, WaitsWhileTheSendBufferHoldsMoreThanABurst) {
  // What is queued is counted against the link's own buffer size, whatever it is.
  for (std::size_t buffer : {quic::TransportConfig{}.datagram_send_buffer, std::size_t{200'000}}) {
    SenderHarness f;
    f.link->buffer = buffer;
    f.start();
    const auto t0 = f.clock.now();
    // 100 000 bytes queued: 10 ms; then 61 000: 1 ms; then below the burst.
    f.link->spaces = {buffer - 100'000, buffer - 61'000, buffer - 60'000};
    f.put(frame(100));
    ASSERT_EQ(f.link->sent.size(), 2u) << buffer;
    EXPECT_EQ(f.link->sent_at[0] - t0, 11ms) << buffer;
    EXPECT_EQ(f.link->sent_at[1] - t0, 11ms) << buffer;
  }
}

TEST_F(SenderFixture, ClosedConnectionWhileWaitingEndsTheTask) {
  start();
  link->is_closed = true;
  link->spaces = {0};
  put(frame(100));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(link->sent.empty());
}

TEST(VideoSender, EndingOutcomesStopTheTask) {
  for (auto o : {quic::DatagramOutcome::connection_lost, quic::DatagramOutcome::unsupported_by_peer,
                 quic::DatagramOutcome::disabled}) {
    SenderHarness f;
    f.start();
    f.link->outcomes = {quic::DatagramOutcome::sent, o};
    f.put(frame(3000));
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.link->sent.size(), 1u);
  }
}

TEST_F(SenderFixture, QueuedFramesAreSentAfterTheChannelCloses) {
  ASSERT_TRUE(frames.try_send(frame(100)));
  ASSERT_TRUE(frames.try_send(frame(100)));
  frames.close();
  start();
  EXPECT_TRUE(ended);
  ASSERT_EQ(link->sent.size(), 4u);
  EXPECT_EQ(header(3).frame_no, 1u);
}
