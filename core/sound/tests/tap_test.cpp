#include "core/sound/tap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/sound/adpcm.hpp"

namespace audio = core::audio;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tl-tap-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
}

audio::Packet packet(std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& pcm) {
  audio::StepState st{};
  return {rate, channels, audio::encode_from(pcm, channels, st)};
}

}  // namespace

TEST(WavTap, EmptyTapIsAHeaderOnlyPrivateFile) {
  TempDir dir;
  base::VirtualClock clock;
  const auto path = dir.path / "tap.wav";
  auto tap = audio::WavTap::create(path, clock);
  ASSERT_TRUE(tap);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto at_start = read_all(path);  // the header is in the file from the start
  auto secs = std::move(*tap).finish();
  ASSERT_TRUE(secs);
  EXPECT_EQ(*secs, 0u);
  auto b = read_all(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(b, 4), 36u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(b[20] | (b[21] << 8), 1);
  EXPECT_EQ(b[22] | (b[23] << 8), 1);
  EXPECT_EQ(u32_at(b, 24), 16000u);
  EXPECT_EQ(u32_at(b, 28), 32000u);
  EXPECT_EQ(b[32] | (b[33] << 8), 2);
  EXPECT_EQ(b[34] | (b[35] << 8), 16);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32_at(b, 40), 0u);
  EXPECT_EQ(at_start, b);
}

// Whatever reached the file is a valid WAV, however the tap ends: while it runs (after each
// write of its buffer) and when it is dropped unfinished.
TEST(WavTap, TheSizesFollowTheSoundInTheFile) {
  TempDir dir;
  base::VirtualClock clock;
  const auto path = dir.path / "t.wav";
  auto check = [&](const char* when) {
    const auto b = read_all(path);
    if (b.size() < 44) {
      ADD_FAILURE() << when << ": " << b.size() << " bytes";
      return b.size();
    }
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF") << when;
    EXPECT_EQ(u32_at(b, 4), b.size() - 8) << when;
    EXPECT_EQ(u32_at(b, 40), b.size() - 44) << when;
    return b.size();
  };
  {
    auto tap = audio::WavTap::create(path, clock);
    ASSERT_TRUE(tap);
    auto p = packet(16000, 1, std::vector<std::int16_t>(320, 700));
    for (int i = 0; i < 50; ++i) {  // 32000 bytes: several writes of the buffer
      clock.advance(20ms);
      ASSERT_TRUE(tap->push(p));
    }
    EXPECT_GT(check("running"), 44u);
    ASSERT_TRUE(tap->push(p));  // 640 more bytes, still buffered when the tap is dropped
  }
  EXPECT_EQ(check("dropped"), 44u + 51 * 640);
  EXPECT_EQ(sample_at(read_all(path), 51 * 320 - 1), 700);
}

TEST(WavTap, ResamplesToSixteenKilohertzMono) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    int packets;
    std::size_t samples;  // expected, within one
  };
  const Case cases[] = {{48000, 2, 960, 1, 320}, {8000, 1, 160, 1, 320}, {44100, 1, 882, 100, 32000},
                        {7000, 1, 140, 1, 0},    {48000, 3, 960, 1, 0}};
  for (auto c : cases) {
    TempDir dir;
    base::VirtualClock clock;
    auto tap = audio::WavTap::create(dir.path / "t.wav", clock);
    ASSERT_TRUE(tap);
    for (int i = 0; i < c.packets; ++i) {
      clock.advance(20ms);
      const std::uint16_t enc = c.channels > 2 ? 1 : c.channels;
      auto p = packet(c.rate, enc, std::vector<std::int16_t>(c.frames * enc, 1000));
      p.channels = c.channels;
      ASSERT_TRUE(tap->push(p));
    }
    ASSERT_TRUE(std::move(*tap).finish());
    auto b = read_all(dir.path / "t.wav");
    const std::size_t n = (b.size() - 44) / 2;
    EXPECT_NEAR(double(n), double(c.samples), 1.0) << c.rate << " Hz";
    EXPECT_EQ(u32_at(b, 40), n * 2);
    EXPECT_EQ(u32_at(b, 4), n * 2 + 36);
  }
}

TEST(WavTap, MeansAndRepeats) {
  TempDir dir;
  base::VirtualClock clock;
  auto tap = audio::WavTap::create(dir.path / "t.wav", clock);
  // 48 kHz stereo: each output sample is the mean of three frames of both channels.
  std::vector<std::int16_t> stereo{0, 0, 100, -100, 300, 300, 600, 900, 900, 900, 1200, 1200};
  stereo.resize(960 * 2, 0);
  audio::StepState st{};
  audio::Packet p48{48000, 2, audio::encode_from(stereo, 2, st)};
  auto decoded = audio::decode(p48.data, 2);
  ASSERT_TRUE(tap->push(p48));
  // 8 kHz mono: each value twice.
  ASSERT_TRUE(tap->push(packet(8000, 1, std::vector<std::int16_t>(160, -2000))));
  ASSERT_TRUE(std::move(*tap).finish());
  auto b = read_all(dir.path / "t.wav");
  auto mean3 = [&](std::size_t f) {
    double s = 0;
    for (std::size_t i = 0; i < 3; ++i) s += (decoded[2 * (f + i)] + decoded[2 * (f + i) + 1]) / 2.0;
    return static_cast<std::int16_t>(std::round(s / 3));
  };
  EXPECT_EQ(sample_at(b, 0), mean3(0));
  EXPECT_EQ(sample_at(b, 1), mean3(3));
  EXPECT_EQ(sample_at(b, 320), -2000);
  EXPECT_EQ(sample_at(b, 639), -2000);
  EXPECT_EQ((b.size() - 44) / 2, 640u);
}

TEST(WavTap, PausesBecomeSilenceAndFinishFillsToNow) {
  TempDir dir;
  base::VirtualClock clock;
  auto tap = audio::WavTap::create(dir.path / "t.wav", clock);
  auto p = packet(16000, 1, std::vector<std::int16_t>(320, 500));
  clock.advance(20ms);
  ASSERT_TRUE(tap->push(p));  // 320 samples
  clock.advance(150ms);
  ASSERT_TRUE(tap->push(p));  // 150 ms pause: not filled
  clock.advance(1000ms);
  ASSERT_TRUE(tap->push(p));  // 1 s pause: about 16000 zeros first
  auto b0 = std::move(*tap).finish();
  ASSERT_TRUE(b0);
  auto b = read_all(dir.path / "t.wav");
  EXPECT_EQ(sample_at(b, 639), 500);
  EXPECT_EQ(sample_at(b, 640), 0);
  const std::size_t n = (b.size() - 44) / 2;
  EXPECT_NEAR(double(n), 1170 * 16.0, 16);
  EXPECT_EQ(sample_at(b, n - 1), 500);

  // Finishing 10 s after creation with 2 s of sound gives about 10 s.
  auto tap2 = audio::WavTap::create(dir.path / "u.wav", clock);
  for (int i = 0; i < 100; ++i) {
    clock.advance(20ms);
    ASSERT_TRUE(tap2->push(p));
  }
  clock.advance(8s);
  auto secs = std::move(*tap2).finish();
  ASSERT_TRUE(secs);
  EXPECT_EQ(*secs, 10u);
  EXPECT_NEAR(double(read_all(dir.path / "u.wav").size() - 44) / 2, 160000, 16);
}

TEST(WavTap, CreationErrorsAreReported) {
  auto tap = audio::WavTap::create("/nonexistent-dir/tap.wav");
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().code(), std::error_code(ENOENT, std::system_category()));
}
