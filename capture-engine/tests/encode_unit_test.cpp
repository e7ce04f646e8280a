#include <gtest/gtest.h>

#include "capture-engine/encode.hpp"

namespace capture {
namespace {

TEST(Encoder, NormalisesSettings) {
  struct Case {
    EncoderSettings in, out;
  };
  const Case cases[] = {
      {{1, 3, 0, 0, 0, false}, {2, 4, 1, 1, 1, false}},
      {{1920, 1080, 75, 4000, 120, true}, {1920, 1080, 60, 4000, 120, true}},
      {{1919, 1079, 30, 1, 1, false}, {1920, 1080, 30, 1, 1, false}},
      {{0, 2, 60, 2500, 60, false}, {2, 2, 60, 2500, 60, false}},
      {{0xFFFFFFFF, 5, 61, 7, 0, false}, {0xFFFFFFFE, 6, 60, 7, 1, false}},
  };
  for (const auto& c : cases) {
    auto s = c.in;
    normalize_settings(s);
    EXPECT_EQ(s, c.out) << c.in.width << "x" << c.in.height << "@" << c.in.fps;
  }
}

TEST(Encoder, LaunchStringCarriesTheSettings) {
  const auto s = encoder_launch_string({1280, 720, 30, 2500, 90, false});
  EXPECT_NE(s.find("caps=video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! "), std::string::npos) << s;
  EXPECT_NE(s.find("bitrate=2500 key-int-max=90 "), std::string::npos) << s;
  EXPECT_NE(s.find("h264parse config-interval=-1"), std::string::npos) << s;
}

TEST(Encoder, KeyframeTest) {
  using Vec = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Vec bytes;
    bool key;
  };
  const Case cases[] = {
      {"SPS + PPS + IDR", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, true},
      {"non-IDR slices only", {0, 0, 0, 1, 0x41, 1, 0, 0, 1, 0x01, 2}, false},
      {"three bytes", {0, 0, 1}, false},
      {"IDR type right after a 3-byte code", {0, 0, 1, 0x25}, true},
      {"start code at the very end", {0, 0, 0, 1, 0x41, 0, 0, 1}, false},
      {"no start code", {0x65, 0x65, 0x65, 0x65}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_keyframe(c.bytes), c.key) << c.name;
}

TEST(Encoder, HevcIsRefused) {
  EncoderSettings s{1, 1, 0, 0, 0, false};
  auto enc = create_encoder_with_codec(s, VideoCodec::Hevc);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "hevc encoding is not available on Linux");
  EXPECT_EQ(s, (EncoderSettings{1, 1, 0, 0, 0, false})) << "nothing was built";
}

}  // namespace
}  // namespace capture
