#include "core/record/aac.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/log_capture.hpp"

using namespace core::rec;

namespace {
std::vector<std::int16_t> sine_stereo(std::size_t frames, double hz = 1000) {
  std::vector<std::int16_t> pcm(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / 48000.0)));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  return pcm;
}
}  // namespace

class AacElements : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AacElements, OneSecondGivesAboutFortySevenFrames) {
  LogCapture log;
  std::string_view only[] = {GetParam()};
  auto enc = aac::platform(only);
  ASSERT_TRUE(enc);
  EXPECT_TRUE(log.contains("[record] AAC with " + std::string(GetParam())));
  auto pcm = sine_stereo(48000);
  std::size_t frames = 0;
  for (std::size_t at = 0; at < pcm.size(); at += 1920) {  // 20 ms pieces
    auto got = enc->encode(std::span(pcm).subspan(at, 1920));
    for (const auto& f : got) EXPECT_FALSE(f.empty());
    frames += got.size();
  }
  frames += enc->encode({}).size();
  auto rest = enc->flush();
  frames += rest.size();
  // 48,000 samples make 46.9 frames of 1024: an element may drop the partial last one or add
  // a priming frame or two.
  EXPECT_GE(frames, 46u);
  EXPECT_LE(frames, 50u);
  // Raw frames: no ADTS sync word.
  ASSERT_FALSE(rest.empty());
  EXPECT_FALSE(rest.front().size() >= 2 && rest.front()[0] == 0xFF && (rest.front()[1] & 0xF0) == 0xF0);
}

INSTANTIATE_TEST_SUITE_P(Installed, AacElements, ::testing::Values("avenc_aac", "voaacenc"));

TEST(Aac, FirstInstalledElementIsChosenAndNoneGivesNothing) {
  EXPECT_NE(aac::launch_string("voaacenc").find("! voaacenc bitrate=160000 !"), std::string::npos);
  {
    LogCapture log;
    std::string_view order[] = {"fdkaacenc", "voaacenc", "avenc_aac"};
    auto enc = aac::platform(order);
    ASSERT_TRUE(enc);
    EXPECT_TRUE(log.contains("[record] AAC with voaacenc"));
  }
  LogCapture log;
  std::string_view none[] = {"fdkaacenc", "faac"};
  EXPECT_FALSE(aac::platform(none));
  EXPECT_TRUE(log.contains("[record] no AAC encoder: no GStreamer AAC encoder installed"));
}
