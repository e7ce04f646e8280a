#include "core/sound/adpcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace audio = core::audio;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

TEST(Adpcm, KnownVectors) {
  struct Case {
    const char* what;
    Samples in;
    std::size_t channels;
    Bytes payload;
    audio::StepState state_after;
    Samples decoded;
  };
  const Case cases[] = {
      {"mono ramp", {0, 100, 200}, 1, {0x03, 0x00, 0x00, 0x00, 0x00, 0x77}, {16, 0}, {0, 11, 41}},
      {"stereo", {0, 0, 100, -100}, 2, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7}, {8, 8}, {0, 0, 11, -11}},
      {"nothing", {}, 1, {0x00, 0x00, 0x00, 0x00, 0x00}, {0, 0}, {}},
      {"one frame", {1234}, 1, {0x01, 0x00, 0xD2, 0x04, 0x00}, {0, 0}, {1234}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio::StepState state{0, 0};
    EXPECT_EQ(audio::encode_from(c.in, c.channels, state), c.payload);
    EXPECT_EQ(state, c.state_after);
    EXPECT_EQ(audio::decode(c.payload, c.channels), c.decoded);
  }
}

TEST(Adpcm, PayloadSizesOf20msPackets) {
  struct Case {
    std::size_t frames, channels, bytes;
  };
  for (auto c : {Case{882, 1, 446}, Case{882, 2, 889}, Case{960, 1, 485}, Case{960, 2, 967}, Case{160, 1, 85}}) {
    Samples in(c.frames * c.channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    audio::StepState state{};
    auto out = audio::encode_from(in, c.channels, state);
    EXPECT_EQ(out.size(), c.bytes) << c.frames << " frames " << c.channels << " ch";
    EXPECT_EQ(audio::decode(out, c.channels).size(), in.size());
  }
}

TEST(Adpcm, OddCodeCountLeavesHighNibbleZeroAndIsNotRead) {
  audio::StepState state{};
  // Mono, 4 frames: three codes, so the second code byte holds one code.
  auto out = audio::encode_from(Samples{0, 500, 1000, 1500}, 1, state);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out.back() >> 4, 0);
  auto d = audio::decode(out, 1);
  ASSERT_EQ(d.size(), 4u);
  out.back() |= 0xF0;  // a stray high nibble changes nothing
  EXPECT_EQ(audio::decode(out, 1), d);
}

TEST(Adpcm, DecodeEdgeCases) {
  // Step index 200 reads as 88 (step 32767): code 7 adds 32767/8 + 32767 + … and clamps.
  EXPECT_EQ(audio::decode(Bytes{0x02, 0x00, 0x00, 0x00, 200, 0x07}, 1), (Samples{0, 32767}));
  // Declares 10 frames but holds codes for 2: nothing.
  EXPECT_TRUE(audio::decode(Bytes{0x0A, 0x00, 0x00, 0x00, 0x00, 0x77}, 1).empty());
  // Extra trailing bytes are ignored.
  EXPECT_EQ(audio::decode(Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x77, 0x12, 0x34}, 1), (Samples{0, 11, 41}));
  // Too short for the header, and n = 0.
  EXPECT_TRUE(audio::decode(Bytes{0x01, 0x00, 0x00, 0x00}, 1).empty());
  EXPECT_TRUE(audio::decode(Bytes{0x00, 0x00, 0x05, 0x00, 0x00}, 1).empty());
  // Three channels: three first samples, then codes in rotation.
  auto three = audio::decode(Bytes{0x02, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}, 3);
  EXPECT_EQ(three, (Samples{1, 2, 3, 1, 2, 3}));
  // Channels 0 reads as 1.
  EXPECT_EQ(audio::decode(Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x77}, 0), (Samples{0, 11, 41}));
}

TEST(Adpcm, StepIndexCarriesAcrossPayloads) {
  Samples loud(960);
  for (std::size_t i = 0; i < loud.size(); ++i)
    loud[i] = static_cast<std::int16_t>(20000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
  audio::StepState state{};
  auto first = audio::encode_from(loud, 1, state);
  EXPECT_EQ(first[4], 0);  // first payload starts from index 0
  const auto carried = state[0];
  EXPECT_GT(carried, 40);
  auto second = audio::encode_from(loud, 1, state);
  EXPECT_EQ(second[4], carried);
  // Adapted coding tracks a 1 kHz sine closely.
  auto back = audio::decode(second, 1);
  ASSERT_EQ(back.size(), loud.size());
  double err = 0;
  for (std::size_t i = 0; i < loud.size(); ++i) err = std::max(err, std::abs(double(back[i]) - loud[i]));
  EXPECT_LT(err, 2500);
}

TEST(Convert, RatesAndChannels) {
  Samples stereo48(480 * 2, 1000);
  EXPECT_EQ(audio::convert(stereo48, 48000, 2, 44100, 2).size(), 441u * 2);

  auto up = audio::convert(Samples{0, 6000, 12000}, 8000, 1, 48000, 2);
  ASSERT_EQ(up.size(), 18u * 2);
  for (std::size_t j = 0; j < 18; ++j) {
    EXPECT_EQ(up[2 * j], up[2 * j + 1]);
    if (j < 12) {
      EXPECT_NEAR(up[2 * j] * 32768.0f, 1000.0f * float(j), 0.05f) << j;
    }
  }
  EXPECT_FLOAT_EQ(up[2 * 17], 12000.0f / 32768.0f);  // the last frame holds

  auto extremes = audio::convert(Samples{32767, -32768}, 8000, 2, 8000, 2);
  EXPECT_FLOAT_EQ(extremes[0], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(extremes[1], -1.0f);

  // Stereo keeps its two channels; a third output channel is silent.
  auto wide = audio::convert(Samples{100, -100}, 8000, 2, 8000, 3);
  EXPECT_EQ(wide, (std::vector<float>{100 / 32768.0f, -100 / 32768.0f, 0.0f}));

  EXPECT_TRUE(audio::convert(Samples{1, 2}, 0, 1, 48000, 2).empty());
  EXPECT_TRUE(audio::convert(Samples{1, 2}, 8000, 1, 0, 2).empty());
  EXPECT_TRUE(audio::convert(Samples{1}, 8000, 2, 48000, 2).empty());
  EXPECT_TRUE(audio::convert(Samples{1}, 48000, 1, 8000, 2).empty());  // no whole output frame
  EXPECT_TRUE(audio::convert(Samples{1, 2}, 8000, 1, 8000, 0).empty());
}
