#include "core/session/datagram_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/session/sound_sender.hpp"
#include "core/sound/adpcm.hpp"
#include "core/sound/device.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::road::SoundStream;
namespace audio = core::audio;

namespace {

proto::secure::Key reader_key() {
  proto::secure::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 2);
  return k;
}

proto::AudioPacket sine_packet() {
  std::vector<std::int16_t> pcm(960);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.13));
  audio::StepState st{};
  return {48000, 1, audio::encode_from(pcm, 1, st)};
}

// The receiver with datagrams from the test, players without a device (their state is looked
// at directly) started on the test's own context, so that every step is deterministic.
struct ReaderRig {
  base::VirtualClock clock;
  asio::io_context io;
  base::Channel<std::vector<std::uint8_t>> datagrams;
  proto::secure::DatagramSealer sealer{reader_key()};
  std::vector<audio::SharedPlayback> players;  // one per start, in start order
  std::optional<base::Error> refuse;           // starts fail with this
  int starts = 0;
  core::road::SoundHooks hooks;
  bool ended = false;

  void start() {
    core::road::SoundIn in;
    in.next = [ch = datagrams]() mutable -> base::Task<base::Result<std::vector<std::uint8_t>>> {
      return [](base::Channel<std::vector<std::uint8_t>> c) -> base::Task<base::Result<std::vector<std::uint8_t>>> {
        auto d = co_await c.recv();
        if (!d) co_return base::fail(base::Error(std::make_error_code(std::errc::connection_aborted), "closed"));
        co_return std::move(*d);
      }(ch);
    };
    in.start_player = [this]() -> base::Result<audio::Player> {
      ++starts;
      if (refuse) return base::fail(*refuse);
      auto pb = audio::make_playback(48000, 1, &clock);
      players.push_back(pb);
      return audio::Player::start_with([pb]() -> base::Result<audio::OpenedOutput> {
        return audio::OpenedOutput{audio::AnyStream{}, pb};
      });
    };
    in.blocking = io.get_executor();
    in.clock = &clock;
    asio::co_spawn(io, core::road::route_datagrams(std::move(in), proto::secure::DatagramOpener(reader_key()), hooks),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     ended = true;
                   });
    io.poll();
  }
  void send_plain(const std::vector<std::uint8_t>& plain) {
    auto sealed = sealer.seal(plain);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(datagrams.try_send(std::move(*sealed)));
    io.poll();
    io.restart();
  }
  void send(SoundStream stream, std::optional<std::uint32_t> stamp = std::nullopt) {
    auto plain = core::road::sound_plaintext(stream, sine_packet(), stamp);
    ASSERT_TRUE(plain);
    send_plain(*plain);
  }
  std::size_t queued(std::size_t i) { return players.at(i)->lock()->queue.size(); }
  ~ReaderRig() {
    datagrams.close();
    io.restart();
    io.run();
  }
};

std::size_t count(const LogCapture& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace

TEST(SoundReceiver, FirstDatagramStartsThePlayerLaterOnesPlay) {
  ReaderRig rig;
  auto heard = std::make_shared<std::atomic<bool>>(false);
  rig.hooks.heard = heard;
  rig.start();
  rig.send(SoundStream::Main);
  ASSERT_EQ(rig.players.size(), 1u);
  EXPECT_EQ(rig.queued(0), 0u);
  EXPECT_TRUE(heard->load());
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Main);
  EXPECT_EQ(rig.players.size(), 1u);
  EXPECT_EQ(rig.queued(0), 2u * 960);
}

TEST(SoundReceiver, StampedVoiceGoesToTheSecondPlayer) {
  ReaderRig rig;
  rig.hooks.sync = std::make_shared<audio::AvSync>();  // not used for the voice
  rig.start();
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Voice, 1234);
  ASSERT_EQ(rig.players.size(), 2u);
  rig.send(SoundStream::Voice, 1254);
  EXPECT_EQ(rig.queued(0), 0u);
  EXPECT_EQ(rig.queued(1), 960u);
}

TEST(SoundReceiver, DroppedPlaintexts) {
  const auto good = *core::road::sound_plaintext(SoundStream::Main, sine_packet(), std::nullopt);
  std::vector<std::uint8_t> video = {86, 0, 0, 0, 1, 0, 0};
  video.insert(video.end(), good.begin(), good.end());
  const std::vector<std::vector<std::uint8_t>> cases = {
      {2, 0x10, 0x20, 0x30, 0x40},  // five bytes: no stamp, and no packet either
      {},                           // empty
      video,                        // a video shard, and the host has no video channel
      {0xFB, 0x80},                 // a packet cut short
  };
  for (const auto& plain : cases) {
    ReaderRig rig;
    rig.start();
    rig.send_plain(plain);
    rig.send_plain(plain);
    EXPECT_TRUE(rig.players.empty()) << plain.size();
  }
  // A forged datagram is dropped as well.
  ReaderRig rig;
  rig.start();
  auto sealed = *rig.sealer.seal(good);
  sealed.back() ^= 1;
  rig.datagrams.try_send(sealed);
  rig.io.poll();
  EXPECT_TRUE(rig.players.empty());
}

TEST(SoundReceiver, VideoShardsGoToAGivenVideoChannel) {
  ReaderRig rig;
  base::Channel<std::vector<std::uint8_t>> video(1);
  rig.hooks.video = video;
  rig.start();
  rig.send_plain({86, 1, 2, 3});
  rig.send_plain({86, 4, 5, 6});  // full: dropped
  EXPECT_EQ(video.try_recv(), (std::vector<std::uint8_t>{86, 1, 2, 3}));
  EXPECT_FALSE(video.try_recv());
  video.close();
  rig.send_plain({86, 7});
  EXPECT_TRUE(rig.ended);
}

TEST(SoundReceiver, VolumeIsAppliedOnceWhileItStays) {
  ReaderRig rig;
  auto volume = std::make_shared<std::atomic<float>>(0.0f);
  rig.hooks.volume = volume;
  rig.start();
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Main);
  EXPECT_EQ(rig.players.at(0)->lock()->volume, 0.0f);
  // Changed behind the receiver's back: an unchanged cell is not applied again.
  rig.players.at(0)->lock()->volume = 0.5f;
  rig.send(SoundStream::Main);
  EXPECT_EQ(rig.players.at(0)->lock()->volume, 0.5f);
  volume->store(0.25f);
  rig.send(SoundStream::Main);
  EXPECT_EQ(rig.players.at(0)->lock()->volume, 0.25f);
}

TEST(SoundReceiver, NewPlaybackDeviceRestartsBothPlayers) {
  ReaderRig rig;
  rig.start();
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Voice);
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Voice);
  ASSERT_EQ(rig.players.size(), 2u);
  audio::OUTPUT_GENERATION.fetch_add(1);
  rig.send(SoundStream::Main);
  EXPECT_EQ(rig.players.size(), 3u);
  EXPECT_EQ(rig.queued(2), 0u);
  rig.send(SoundStream::Voice);
  EXPECT_EQ(rig.players.size(), 4u);
  rig.send(SoundStream::Main);
  EXPECT_EQ(rig.queued(2), 960u);
}

TEST(SoundReceiver, SpeakerThatCannotOpenIsSaidOncePerStream) {
  LogCapture log;
  ReaderRig rig;
  rig.refuse = base::Error(std::make_error_code(std::errc::no_such_device), "audio playback did not start");
  rig.start();
  for (int i = 0; i < 4; ++i) {
    rig.send(SoundStream::Main);
    rig.send(SoundStream::Voice);
  }
  EXPECT_EQ(rig.starts, 2);
  EXPECT_EQ(count(log, "[sound] cannot play: "), 2u);
  EXPECT_EQ(count(log, "audio playback did not start"), 2u);
  // A new playback device gives each stream one more try.
  audio::OUTPUT_GENERATION.fetch_add(1);
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Main);
  EXPECT_EQ(count(log, "[sound] cannot play: "), 3u);
  EXPECT_EQ(rig.starts, 3);
}

TEST(SoundReceiver, StampedMainSoundFeedsTheSynchroniser) {
  ReaderRig rig;
  auto sync = std::make_shared<audio::AvSync>();
  rig.hooks.sync = sync;
  rig.start();
  const std::uint32_t stamp = 50'000;
  // The picture on screen was taken a second before the sound: the sound is far ahead.
  (void)sync->video_shown(stamp - 1000, rig.clock.now());
  rig.send(SoundStream::Main, stamp);
  rig.send(SoundStream::Main, stamp);
  auto& pb = *rig.players.at(0);
  pb.lock()->refilling = false;
  rig.send(SoundStream::Main, stamp + 20);
  EXPECT_EQ(pb.lock()->sync_delay_ms, 500u);
  EXPECT_EQ(sync->hold_ms(), 500);
  // The same hold is not given again.
  {
    auto l = pb.lock();
    l->sync_delay_ms = 7;
    l->refilling = false;
  }
  rig.send(SoundStream::Main, stamp + 40);
  EXPECT_EQ(pb.lock()->sync_delay_ms, 7u);
}

TEST(SoundReceiver, AnalysisTapGetsOnlyTheMainSound) {
  ReaderRig rig;
  auto slot = std::make_shared<base::Guarded<std::optional<audio::WavTap>>>("tap");
  char tmpl[] = "/tmp/tl-sound-tap-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto tap = audio::WavTap::create(dir + "/tap.wav", rig.clock);
  ASSERT_TRUE(tap);
  slot->lock()->emplace(std::move(*tap));
  rig.hooks.wav = slot;
  rig.start();
  rig.send(SoundStream::Main);
  rig.send(SoundStream::Voice);
  EXPECT_TRUE(slot->lock()->has_value());
  auto done = std::move(**slot->lock()).finish();
  slot->lock()->reset();
  EXPECT_TRUE(done);
  // One 20 ms packet at 16 kHz, 16-bit, after the 44-byte header; the voice is not in it.
  const auto size = std::filesystem::file_size(dir + "/tap.wav");
  EXPECT_GE(size, 44u + 600);
  EXPECT_LE(size, 44u + 700);
  std::filesystem::remove_all(dir);
}

TEST(SoundReceiver, EndsWhenTheConnectionCloses) {
  ReaderRig rig;
  rig.start();
  rig.send(SoundStream::Main);
  rig.datagrams.close();
  rig.io.poll();
  EXPECT_TRUE(rig.ended);
}
