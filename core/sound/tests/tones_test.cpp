#include "core/sound/tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "core/sound/chime.hpp"
#include "testing/paths.hpp"

namespace audio = core::audio;
using audio::Tone;

namespace {

// Peak magnitude of channel 0 between two times.
float peak(const std::vector<float>& s, std::size_t ch, std::uint32_t rate, double from, double to) {
  float p = 0;
  const auto a = static_cast<std::size_t>(from * rate), b = std::min(static_cast<std::size_t>(to * rate), s.size() / ch);
  for (std::size_t i = a; i < b; ++i) p = std::max(p, std::abs(s[i * ch]));
  return p;
}

// Estimated frequency of channel 0 from zero crossings between two times.
double frequency(const std::vector<float>& s, std::size_t ch, std::uint32_t rate, double from, double to) {
  const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
  int crossings = 0;
  for (std::size_t i = a + 1; i < b; ++i)
    if ((s[(i - 1) * ch] < 0) != (s[i * ch] < 0)) ++crossings;
  return crossings / 2.0 / (to - from);
}

}  // namespace

TEST(Tone, Names) {
  const char* ring[] = {"chime", "ringback", "classic", "soft", "melody", "digital", "bell", "modem56k"};
  for (auto n : ring) {
    EXPECT_TRUE(Tone::from_name(n)) << n;
    EXPECT_TRUE(Tone::any_from_name(n)) << n;
  }
  for (auto n : {"Chime", "busy", "connected", "disconnected", "shutter", ""}) EXPECT_FALSE(Tone::from_name(n)) << n;
  EXPECT_EQ(Tone::any_from_name("busy"), Tone(Tone::Busy));
  EXPECT_EQ(Tone::any_from_name("connected"), Tone(Tone::Connected));
  EXPECT_EQ(Tone::any_from_name("disconnected"), Tone(Tone::Disconnected));
  EXPECT_FALSE(Tone::any_from_name("shutter"));
  EXPECT_FALSE(Tone::any_from_name("Shutter"));
  EXPECT_EQ(Tone(Tone::Modem56k).debug(), "Modem56k");
  EXPECT_EQ(Tone(Tone::Melody).debug(), "Melody");
}

TEST(Tone, LengthsAtEveryRate) {
  struct Case {
    Tone tone;
    double seconds;
  };
  const Case cases[] = {{Tone::Chime, 1.85},     {Tone::Ringback, 1.0},     {Tone::Classic, 1.0},
                        {Tone::Soft, 1.02},      {Tone::Melody, 1.99},      {Tone::Digital, 0.5},
                        {Tone::Bell, 2.15},      {Tone::Connected, 0.72},   {Tone::Disconnected, 0.72},
                        {Tone::Shutter, 0.2},    {Tone::Busy, 1.25},        {Tone::Modem56k, 132431 / 8000.0}};
  for (auto c : cases) {
    auto s = c.tone.samples(44100, 1);
    EXPECT_NEAR(double(s.size()) / 44100, c.seconds, 1.0 / 44100 + 1e-9) << c.tone.debug();
    for (float v : s) ASSERT_LE(std::abs(v), 1.0f) << c.tone.debug();
  }
  auto chime = Tone(Tone::Chime).samples(48000, 2);
  ASSERT_EQ(chime.size(), 177600u);
  for (std::size_t i = 0; i < chime.size(); i += 2) ASSERT_EQ(chime[i], chime[i + 1]);
}

TEST(Tone, Envelopes) {
  const std::uint32_t r = 48000;
  auto ring = Tone(Tone::Ringback).samples(r, 1);
  EXPECT_EQ(ring.front(), 0.0f);
  EXPECT_LT(std::abs(ring.back()), 0.001f);
  EXPECT_LT(peak(ring, 1, r, 0.0, 0.01), 0.1f);
  EXPECT_NEAR(peak(ring, 1, r, 0.02, 0.5), 0.18f, 0.001f);
  EXPECT_NEAR(frequency(ring, 1, r, 0.1, 0.9), 425, 3);

  auto digital = Tone(Tone::Digital).samples(r, 1);
  for (double gap : {0.08, 0.22, 0.36}) EXPECT_EQ(peak(digital, 1, r, gap + 0.0001, gap + 0.06), 0.0f) << gap;
  EXPECT_NEAR(peak(digital, 1, r, 0.02, 0.06), 0.12f, 0.001f);
  EXPECT_LT(peak(digital, 1, r, 0.0, 0.004), 0.12f * 0.41f);  // 10 ms rise
  EXPECT_NEAR(frequency(digital, 1, r, 0.01, 0.07), 1000, 20);

  auto up = Tone(Tone::Connected).samples(r, 1);
  auto down = Tone(Tone::Disconnected).samples(r, 1);
  EXPECT_NEAR(frequency(up, 1, r, 0.02, 0.11), 523.25, 15);
  EXPECT_NEAR(frequency(down, 1, r, 0.02, 0.11), 783.99, 15);

  EXPECT_EQ(Tone(Tone::Shutter).samples(r, 2), Tone(Tone::Shutter).samples(r, 2));

  auto modem = Tone(Tone::Modem56k).samples(r, 1);
  EXPECT_NEAR(double(modem.size()) / r, 16.55, 0.01);
  EXPECT_EQ(modem.front(), 0.0f);
  EXPECT_EQ(modem.back(), 0.0f);
  // In the middle it is the committed recording at 0.3 of its level.
  std::ifstream file(tl_test::source_dir() / "core/sound/sounds/modem56k.ul", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 132431u);
  auto plain = Tone(Tone::Modem56k).samples(8000, 1);
  ASSERT_EQ(plain.size(), 132431u);
  for (std::size_t i = 1000; i < 131000; i += 997)
    ASSERT_FLOAT_EQ(plain[i], 0.3f * audio::mulaw_to_i16(static_cast<std::uint8_t>(bytes[i])) / 32768.0f) << i;
}

TEST(Tone, MulawExpansion) {
  EXPECT_EQ(audio::mulaw_to_i16(0xFF), 0);
  EXPECT_EQ(audio::mulaw_to_i16(0x7F), 0);
  EXPECT_EQ(audio::mulaw_to_i16(0x00), -32124);
  EXPECT_EQ(audio::mulaw_to_i16(0x80), 32124);
  EXPECT_EQ(audio::mulaw_to_i16(0xF0), 120);
}

TEST(Tone, Beeps) {
  const std::array<float, 1> f{500.0f};
  const std::array<std::pair<float, float>, 2> b{{{0.1f, 0.1f}, {0.3f, 0.05f}}};
  auto s = audio::beeps(8000, 1, f, b, 0.5f);
  EXPECT_EQ(s.size(), 2800u);
  EXPECT_EQ(peak(s, 1, 8000, 0.0, 0.1), 0.0f);
  EXPECT_NEAR(peak(s, 1, 8000, 0.12, 0.18), 0.5f, 0.001f);
  EXPECT_EQ(peak(s, 1, 8000, 0.2, 0.3), 0.0f);
}

TEST(Dialling, DigitsRowsAndColumns) {
  EXPECT_EQ(audio::dtmf(1), std::make_pair(697.0f, 1209.0f));
  EXPECT_EQ(audio::dtmf(9), std::make_pair(852.0f, 1477.0f));
  EXPECT_EQ(audio::dtmf(0), std::make_pair(941.0f, 1336.0f));
  EXPECT_EQ(audio::dtmf(5), std::make_pair(770.0f, 1336.0f));

  const std::uint32_t r = 8000;
  EXPECT_TRUE(audio::dial_samples("", r, 2).empty());
  // Nine digits: 9 × (90 + 60) ms, then 400 ms.
  EXPECT_EQ(audio::dial_samples("123456789", r, 1).size(), 9u * (720 + 480) + 3200);
  // A character that is not a digit adds only its 60 ms of silence.
  auto s = audio::dial_samples("1-2", r, 1);
  EXPECT_EQ(s.size(), 2u * (720 + 480) + 480 + 3200);
  EXPECT_EQ(peak(s, 1, r, 0.15, 0.21), 0.0f);
  EXPECT_NEAR(peak(s, 1, r, 0.22, 0.28), 0.11f, 0.02f);

  EXPECT_EQ(audio::repeat_gap(Tone::Ringback), 2.5f);
  EXPECT_EQ(audio::repeat_gap(Tone::Busy), 0.0f);
}
