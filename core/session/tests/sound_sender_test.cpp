#include "core/session/sound_sender.hpp"

#include <gtest/gtest.h>

#include "core/sound/adpcm.hpp"
#include "proto/codec.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::road::SoundItem;
using core::road::SoundStream;

namespace {

// Starts a task; `ended` is set when it returns, an escaping exception leaves io.run().
void start(asio::io_context& io, base::Task<void> task, bool* ended = nullptr) {
  asio::co_spawn(io, std::move(task), [ended](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    if (ended) *ended = true;
  });
}

proto::secure::Key test_key() {
  proto::secure::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}

proto::AudioPacket tone_packet(std::size_t frames = 960) {
  std::vector<std::int16_t> pcm(frames);
  for (std::size_t i = 0; i < frames; ++i) pcm[i] = static_cast<std::int16_t>((i % 48) * 300);
  core::audio::StepState st{};
  return {48000, 1, core::audio::encode_from(pcm, 1, st)};
}

std::vector<std::uint8_t> encoded(const proto::AudioPacket& p) {
  std::vector<std::uint8_t> out(proto::codec::encoded_size(p));
  proto::codec::BufSink sink{out.data()};
  proto::codec::write(sink, p);
  return out;
}

// The sender over a scripted connection: what it sends is kept; the limit is set per test.
struct Rig {
  base::VirtualClock clock;
  asio::io_context io;
  std::optional<std::size_t> limit = 1200;
  std::vector<std::vector<std::uint8_t>> sent;
  base::Channel<SoundItem> items{core::road::kSoundQueue};
  std::shared_ptr<std::atomic<bool>> stamps = std::make_shared<std::atomic<bool>>(false);
  proto::secure::DatagramOpener opener{test_key()};

  core::road::DatagramOut out() {
    return {.max_size = [this] { return limit; },
            .send = [this](std::vector<std::uint8_t> d) -> base::Task<void> {
              sent.push_back(std::move(d));
              co_return;
            }};
  }
  // Sends `list`, closes the channel and runs the task to its end.
  void run(std::vector<SoundItem> list) {
    for (auto& i : list) ASSERT_TRUE(items.try_send(std::move(i)));
    items.close();
    auto sealer = std::make_shared<base::Guarded<proto::secure::DatagramSealer>>(
        "sealer", proto::secure::DatagramSealer(test_key()));
    bool ended = false;
    start(io, core::road::send_sound(out(), sealer, items, stamps, clock), &ended);
    io.run();
    EXPECT_TRUE(ended);
  }
  std::vector<std::uint8_t> plain(std::size_t i) {
    auto p = opener.open(sent.at(i));
    EXPECT_TRUE(p);
    return p ? *p : std::vector<std::uint8_t>{};
  }
};

}  // namespace


TEST(SoundSender, PlaintextByStreamAndStampFlag) {
  const auto packet = tone_packet();
  const auto enc = encoded(packet);
  // The wall clock at 1'700'000'000'123 ms: its low 32 bits.
  const auto wall = base::Clock::Wall(std::chrono::milliseconds(1'700'000'000'123LL));
  const std::uint32_t stamp = static_cast<std::uint32_t>(1'700'000'000'123ULL);
  struct Case {
    bool stamps;
    SoundStream stream;
    std::vector<std::uint8_t> head;
  };
  const std::vector<std::uint8_t> stamp_bytes = {2, std::uint8_t(stamp), std::uint8_t(stamp >> 8),
                                                 std::uint8_t(stamp >> 16), std::uint8_t(stamp >> 24)};
  auto with = [](std::vector<std::uint8_t> a, std::vector<std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {false, SoundStream::Main, {}},
      {false, SoundStream::Voice, {1}},
      {true, SoundStream::Main, stamp_bytes},
      {true, SoundStream::Voice, with(stamp_bytes, {1})},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.clock.set_wall(wall);
    rig.stamps->store(c.stamps);
    rig.run({SoundItem{c.stream, packet}});
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.plain(0), with(c.head, enc)) << c.stamps << " " << int(c.stream);
  }
}

TEST(SoundSender, StampWrapsAt32Bits) {
  Rig rig;
  rig.stamps->store(true);
  rig.clock.set_wall(base::Clock::Wall(std::chrono::milliseconds((1ULL << 32) - 500)));
  rig.clock.advance(1s);
  rig.run({SoundItem{SoundStream::Main, tone_packet()}});
  const auto p = rig.plain(0);
  ASSERT_GE(p.size(), 5u);
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(std::uint32_t(p[1]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]) << 16 | std::uint32_t(p[4]) << 24,
            500u);
}

TEST(SoundSender, WithoutAFlagNothingIsStamped) {
  Rig rig;
  const auto packet = tone_packet();
  asio::io_context& io = rig.io;
  rig.items.try_send(SoundItem{SoundStream::Main, packet});
  rig.items.close();
  auto sealer = std::make_shared<base::Guarded<proto::secure::DatagramSealer>>(
      "sealer", proto::secure::DatagramSealer(test_key()));
  start(io, core::road::send_sound(rig.out(), sealer, rig.items, nullptr, rig.clock));
  io.run();
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.plain(0), encoded(packet));
}

TEST(SoundSender, DatagramLimit) {
  const auto packet = tone_packet();
  // Sequence number, the encoded packet and the tag.
  const std::size_t sealed = 8 + encoded(packet).size() + 16;
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t sent;
  };
  const Case cases[] = {{sealed, 1}, {sealed - 1, 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    LogCapture log;
    Rig rig;
    rig.limit = c.limit;
    rig.run({SoundItem{SoundStream::Main, packet}});
    EXPECT_EQ(rig.sent.size(), c.sent);
    const auto line = "[sound] datagram of " + std::to_string(sealed) + " bytes does not fit";
    std::size_t lines = 0;
    for (const auto& l : log.lines()) lines += l.find(line) != std::string::npos;
    EXPECT_EQ(lines, 1 - c.sent) << (c.limit ? *c.limit : 0);
  }
}

TEST(SoundSender, UnencodablePacketIsSkippedAndSequenceGoesOn) {
  Rig rig;
  auto bad = tone_packet();
  bad.sample_rate = 86;  // would read back as a video mark
  rig.run({SoundItem{SoundStream::Main, bad}, SoundItem{SoundStream::Voice, tone_packet()}});
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.plain(0).at(0), 1);
}

TEST(SoundSender, BrokenSealerLockEndsTheTask) {
  Rig rig;
  auto sealer = std::make_shared<base::Guarded<proto::secure::DatagramSealer>>(
      "sealer", proto::secure::DatagramSealer(test_key()));
  try {
    auto s = sealer->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  rig.items.try_send(SoundItem{SoundStream::Main, tone_packet()});
  start(rig.io, core::road::send_sound(rig.out(), sealer, rig.items, nullptr, rig.clock));
  try {
    rig.io.run();
    FAIL() << "the task went on";
  } catch (const base::LockBroken& e) {
    EXPECT_STREQ(e.what(), "sealer lock");
  }
}
