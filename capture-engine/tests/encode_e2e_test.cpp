// The H.264 encoder pipeline for real: x264 through GStreamer, checked with our own bitstream
// helpers and with ffprobe/ffmpeg.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "capture-engine/annexb.hpp"
#include "capture-engine/encode.hpp"
#include "testing/command.hpp"
#include "testing/xvfb.hpp"

namespace capture {
namespace {

using namespace std::chrono_literals;

BgraFrame pattern(std::uint32_t w, std::uint32_t h, int i) {
  BgraFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  std::vector<std::uint8_t> bytes(f.stride * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) bytes[(y * w + x) * 4 + c] = static_cast<std::uint8_t>(x + y + i * 4 + c * 50);
  f.data = std::move(bytes);
  f.pts = std::chrono::milliseconds(i * 33);
  return f;
}

BgraFrame padded(BgraFrame f, std::size_t pad) {
  std::vector<std::uint8_t> rows((f.stride + pad) * f.height, 0xEE);
  for (std::uint32_t y = 0; y < f.height; ++y)
    std::copy_n(f.data.begin() + y * f.stride, f.stride, rows.begin() + y * (f.stride + pad));
  f.data = std::move(rows);
  f.stride += pad;
  return f;
}

BgraFrame noise(std::uint32_t w, std::uint32_t h, int i, std::mt19937& rng) {
  BgraFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  std::vector<std::uint8_t> bytes(f.stride * h);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  f.data = std::move(bytes);
  f.pts = std::chrono::milliseconds(i * 33);
  return f;
}

// Pushes frames and collects one access unit per frame (waiting for late ones).
class Feeder {
public:
  explicit Feeder(H264Encoder& enc) : enc_(enc) {}

  void push(const BgraFrame& f) {
    auto r = enc_.encode(f);
    ASSERT_TRUE(r) << r.error().message();
    ++pushed_;
    if (*r) aus_.push_back(std::move(**r));
  }
  // Waits until every pushed frame has come out.
  void settle() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (aus_.size() < pushed_ && std::chrono::steady_clock::now() < end) {
      if (auto au = enc_.take_ready()) {
        aus_.push_back(std::move(*au));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    ASSERT_EQ(aus_.size(), pushed_);
  }
  std::vector<EncodedAu>& aus() { return aus_; }

private:
  H264Encoder& enc_;
  std::size_t pushed_ = 0;
  std::vector<EncodedAu> aus_;
};

std::vector<std::uint8_t> types_of(const EncodedAu& au) {
  std::vector<std::uint8_t> t;
  for (const auto& s : annexb::collect_nal_starts(au.data)) t.push_back(s.nal_type);
  return t;
}

bool has(const std::vector<std::uint8_t>& v, std::uint8_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(H264Encoder, FirstAccessUnitCarriesParameterSetsAndIdr) {
  EncoderSettings s{640, 360, 30, 1500, 60, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ((*enc)->name(), "x264-gst");
  EXPECT_EQ((*enc)->codec(), VideoCodec::H264);
  EXPECT_TRUE((*enc)->drain().empty());
  Feeder feed(**enc);
  for (int i = 0; i < 5; ++i) feed.push(pattern(640, 360, i));
  feed.settle();
  const auto& first = feed.aus().front();
  const auto types = types_of(first);
  EXPECT_TRUE(has(types, 7) && has(types, 8) && has(types, 5)) << "types in the first access unit";
  EXPECT_TRUE(first.keyframe);
  // x264enc shifts its time line by a fixed offset; the steps between pictures are kept.
  EXPECT_EQ(feed.aus()[1].pts - first.pts, 33ms);
  EXPECT_FALSE(feed.aus()[1].keyframe);
  const auto ps = annexb::extract_sps_pps(first.data);
  ASSERT_TRUE(ps.sps);
  EXPECT_EQ(annexb::parse_sps_dimensions(*ps.sps), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  // Main profile, or the constrained baseline that ultrafast settles for, which Main decoders
  // accept (constraint_set1_flag).
  const std::uint8_t profile = (*ps.sps)[1], constraints = (*ps.sps)[2];
  EXPECT_TRUE(profile == 77 || (profile == 66 && (constraints & 0x40))) << int(profile) << " " << int(constraints);
}

// A picture's access unit comes out of the call that pushed it (encode, then take_ready until
// nothing is left), not one picture later: also after x264's start, whose first units come
// several frame times late. Each call waits at most one frame time, 200 ms here, several times
// what a 960x540 picture takes even in the sanitizer build on a loaded machine; a unit may still
// be late now and then, while one picture late throughout would miss every time.
TEST(H264Encoder, EachPictureComesOutOfTheCallThatPushedIt) {
  EncoderSettings s{960, 540, 5, 2000, 60, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<BgraFrame> pictures;
  for (int i = 0; i < 4; ++i) pictures.push_back(pattern(960, 540, i));
  std::size_t out = 0;
  int late = 0;
  for (int i = 0; i < 40; ++i) {
    BgraFrame f = pictures[static_cast<std::size_t>(i) % pictures.size()];
    f.pts = std::chrono::milliseconds(i * 200);
    auto r = (*enc)->encode(f);
    ASSERT_TRUE(r) << r.error().message();
    if (*r) ++out;
    while ((*enc)->take_ready()) ++out;
    if (i >= 10 && out < static_cast<std::size_t>(i) + 1) ++late;
  }
  EXPECT_LE(late, 10) << "of 30 pictures, this many came out only after a later picture was pushed";
}

TEST(H264Encoder, ForcedKeyframeIsAnIdrWithHeaders) {
  EncoderSettings s{320, 240, 30, 800, 1000, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  Feeder feed(**enc);
  for (int i = 0; i < 10; ++i) feed.push(pattern(320, 240, i));
  feed.settle();
  for (std::size_t i = 1; i < feed.aus().size(); ++i) ASSERT_FALSE(feed.aus()[i].keyframe) << i;

  (*enc)->force_keyframe();
  for (int i = 10; i < 15; ++i) feed.push(pattern(320, 240, i));
  feed.settle();
  const auto& forced = feed.aus()[10];
  EXPECT_TRUE(forced.keyframe);
  EXPECT_EQ(forced.pts - feed.aus()[0].pts, 330ms) << "the first picture pushed after the request";
  const auto types = types_of(forced);
  EXPECT_TRUE(has(types, 7) && has(types, 8) && has(types, 5));
  for (std::size_t i = 11; i < feed.aus().size(); ++i) EXPECT_FALSE(feed.aus()[i].keyframe) << i;
}

TEST(H264Encoder, BitrateChangeTakesEffect) {
  EncoderSettings s{640, 360, 30, 300, 1000, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  std::mt19937 rng(1);
  Feeder feed(**enc);
  auto bytes_of_last = [&](std::size_t n) {
    std::size_t total = 0;
    for (std::size_t i = feed.aus().size() - n; i < feed.aus().size(); ++i) total += feed.aus()[i].data.size();
    return total;
  };
  int i = 0;
  for (; i < 60; ++i) feed.push(noise(640, 360, i, rng));
  feed.settle();
  const auto low = bytes_of_last(30);

  EXPECT_TRUE((*enc)->set_bitrate(2500));
  EXPECT_EQ((*enc)->settings().bitrate_kbps, 2500u);
  for (; i < 120; ++i) feed.push(noise(640, 360, i, rng));
  feed.settle();
  const auto high = bytes_of_last(30);
  EXPECT_GT(high, low * 3) << "bytes per second at 300 kbit/s: " << low << ", at 2500 kbit/s: " << high;
}

TEST(H264Encoder, WrongFrameSizeFailsAndLeavesTheEncoderUsable) {
  EncoderSettings s{320, 240, 30, 800, 30, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  auto bad = (*enc)->encode(pattern(640, 360, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "frame size 640x360 does not match encoder 320x240");
  Feeder feed(**enc);
  feed.push(pattern(320, 240, 0));
  feed.settle();
  EXPECT_TRUE(feed.aus().front().keyframe);
}

TEST(H264Encoder, NormalisedSettingsAreWrittenBack) {
  EncoderSettings s{1, 3, 0, 0, 0, false};
  auto enc = create_encoder_with_codec(s, VideoCodec::H264);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(s, (EncoderSettings{2, 4, 1, 1, 1, false}));
}

std::string run(const std::string& command) { return tl_test::output_of(command); }

TEST(H264Encoder, StreamOfThreeHundredAccessUnitsDecodesCleanly) {
  EncoderSettings s{640, 360, 30, 1500, 60, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  Feeder feed(**enc);
  for (int i = 0; i < 300; ++i) {
    auto f = pattern(640, 360, i);
    if (i % 7 == 0) f = padded(std::move(f), 64);  // some pictures arrive with row padding
    feed.push(f);
  }
  feed.settle();
  ASSERT_EQ(feed.aus().size(), 300u);

  const auto path = std::filesystem::temp_directory_path() / ("tl-encode-" + std::to_string(getpid()) + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& au : feed.aus()) out.write(reinterpret_cast<const char*>(au.data.data()), static_cast<std::streamsize>(au.data.size()));
  }
  const std::string probe = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + path.string() + "' 2>&1");
  EXPECT_EQ(probe, "h264,640,360,300\n");
  const std::string decode = run("ffmpeg -v error -nostdin -i '" + path.string() + "' -f null - 2>&1");
  EXPECT_EQ(decode, "");
  std::filesystem::remove(path);
}

// Blocks of random colours scrolling left by one block per picture, as a busy screen does.
class ScrollingBlocks {
public:
  ScrollingBlocks(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), colours_(cols() * ((h + 15) / 16)) {
    for (auto& c : colours_) c = rng_();
  }
  BgraFrame next(int i) {
    const std::uint32_t cols = this->cols();
    std::rotate(colours_.begin(), colours_.begin() + 1, colours_.end());
    for (std::uint32_t r = 0; r < (h_ + 15) / 16; ++r) colours_[r * cols + cols - 1] = rng_();
    const std::size_t row = std::size_t{w_} * 4;
    std::vector<std::uint8_t> bytes(row * h_);
    for (std::uint32_t y = 0; y < h_; ++y) {
      if (y % 16 != 0) {  // the same as the row above
        std::memcpy(&bytes[y * row], &bytes[(y - 1) * row], row);
        continue;
      }
      for (std::uint32_t x = 0; x < w_; ++x) std::memcpy(&bytes[y * row + x * 4], &colours_[(y / 16) * cols + x / 16], 4);
    }
    return BgraFrame{std::move(bytes), std::chrono::milliseconds(i * 33), std::size_t{w_} * 4, w_, h_};
  }

private:
  [[nodiscard]] std::uint32_t cols() const { return (w_ + 15) / 16; }
  std::uint32_t w_, h_;
  std::mt19937 rng_{5};
  std::vector<std::uint32_t> colours_;
};

// A keyframe must cross a link running at the target rate in about the time of a few pictures,
// whatever the content: the encoder's rate buffer holds it down.
TEST(H264Encoder, KeyframesStayNearTheirShareOfTheBitrate) {
  struct Case {
    std::uint32_t w, h, kbps;
  };
  for (const auto& c : {Case{1280, 720, 2000}, Case{1920, 1080, 4000}}) {
    EncoderSettings s{c.w, c.h, 30, c.kbps, 30, false};
    auto enc = GstEncoder::create(s);
    ASSERT_TRUE(enc) << enc.error().message();
    Feeder feed(**enc);
    ScrollingBlocks screen(c.w, c.h);
    for (int i = 0; i < 90; ++i) feed.push(screen.next(i));
    feed.settle();
    const std::size_t bytes_in_120ms = std::size_t{c.kbps} * 1000 / 8 * 120 / 1000;
    int keyframes = 0;
    for (std::size_t i = 0; i < feed.aus().size(); ++i) {
      if (!feed.aus()[i].keyframe) continue;
      ++keyframes;
      EXPECT_LE(feed.aus()[i].data.size(), bytes_in_120ms) << c.w << "x" << c.h << " at " << c.kbps << " kbit/s, picture " << i;
    }
    EXPECT_EQ(keyframes, 3) << c.w << "x" << c.h;
  }
}

// Pictures straight from the capture source, which hold the capture pipeline's buffers, go
// into the encoder without a copy and outlive the source.
TEST(H264Encoder, EncodesPicturesOfTheCaptureSource) {
  tl_test::Xvfb x("640x360x24");
  ASSERT_EQ(x.run("xsetroot -mod 4 4 -fg '#3366cc' -bg '#ffcc00'"), 0);
  std::vector<BgraFrame> frames;
  {
    auto src = X11GstSource::create(false, 30);
    ASSERT_TRUE(src) << src.error().message();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (frames.size() < 30 && std::chrono::steady_clock::now() < end) {
      auto f = (*src)->next_frame(500ms);
      ASSERT_TRUE(f) << f.error().message();
      if (*f) frames.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(frames.size(), 30u);
  EncoderSettings s{640, 360, 30, 1500, 60, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  Feeder feed(**enc);
  for (auto& f : frames) feed.push(std::exchange(f, BgraFrame{}));  // the encoder is the last holder
  feed.settle();
  const auto path = std::filesystem::temp_directory_path() / ("tl-capture-encode-" + std::to_string(getpid()) + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& au : feed.aus()) out.write(reinterpret_cast<const char*>(au.data.data()), static_cast<std::streamsize>(au.data.size()));
  }
  EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                "stream=width,height,nb_read_frames -of csv=p=0 '" + path.string() + "' 2>&1"),
            "640,360,30\n");
  EXPECT_EQ(run("ffmpeg -v error -nostdin -i '" + path.string() + "' -f null - 2>&1"), "");
  std::filesystem::remove(path);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A session's capture source and encoder, once dropped, leave nothing open behind them: no
// pipeline (each keeps its bus's descriptors) outlives its owner.
TEST(H264Encoder, DroppedSourcesAndEncodersGiveBackTheirDescriptors) {
  tl_test::Xvfb x("320x240x24");
  ASSERT_EQ(x.run("xsetroot -solid '#3366cc'"), 0);
  const auto round = [] {
    auto src = X11GstSource::create(false, 30);
    ASSERT_TRUE(src) << src.error().message();
    std::optional<BgraFrame> picture;
    for (int i = 0; i < 60 && !picture; ++i) {
      auto f = (*src)->next_frame(500ms);
      ASSERT_TRUE(f) << f.error().message();
      picture = std::move(*f);
    }
    ASSERT_TRUE(picture);
    EncoderSettings s{320, 240, 30, 500, 60, false};
    auto enc = GstEncoder::create(s);
    ASSERT_TRUE(enc) << enc.error().message();
    ASSERT_TRUE((*enc)->encode(*picture));
  };
  round();  // GStreamer's registry and the plugins stay for the process
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t first = open_descriptors();
  for (int i = 0; i < 5; ++i) {
    round();
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(open_descriptors(), first);
}

}  // namespace
}  // namespace capture

namespace capture {
namespace {

TEST(H264Encoder, PipelineErrorEndsTheEncoder) {
  // x264 refuses pictures this wide: the pipeline fails once the first one arrives.
  EncoderSettings s{20000, 16, 30, 100, 30, false};
  auto enc = GstEncoder::create(s);
  ASSERT_TRUE(enc) << enc.error().message();
  std::optional<base::Error> error;
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !error && std::chrono::steady_clock::now() < end; ++i) {
    auto r = (*enc)->encode(pattern(20000, 16, i));
    if (!r) error = r.error();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(error) << "the encoder kept taking pictures";
  EXPECT_TRUE(error->message().starts_with("encode pipeline ended: ")) << error->message();
  EXPECT_FALSE((*enc)->take_ready());
}

}  // namespace
}  // namespace capture
