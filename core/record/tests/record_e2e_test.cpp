// Real recordings: access units from the capture engine on a private X server, and an H.265
// stream made by ffmpeg's libx265, recorded with ADPCM sound through the record thread into a
// file that ffprobe and ffmpeg must read without complaint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/hevc.hpp"
#include "core/record/record_thread.hpp"
#include "core/record/sink.hpp"
#include "core/sound/adpcm.hpp"
#include "testing/log_capture.hpp"
#include "testing/command.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Au {
  std::vector<std::uint8_t> data;
  bool keyframe;
};

std::string run(const std::string& cmd) { return tl_test::output_of(cmd + " 2>&1"); }

// 250 access units (10 s at 25 fps) of a changing X11 screen, through our capture and encoder.
std::vector<Au> capture_h264() {
  tl_test::Xvfb x("640x360x24");
  auto src = capture::X11GstSource::create(false, 50);
  EXPECT_TRUE(src) << src.error().message();
  if (!src) return {};
  capture::EncoderSettings s{640, 360, 25, 1500, 50, false};
  auto enc = capture::GstEncoder::create(s);
  EXPECT_TRUE(enc) << enc.error().message();
  if (!enc) return {};
  std::vector<Au> aus;
  std::size_t pushed = 0;
  const char* colours[] = {"#336699", "#CC2211", "#22AA44", "#EEEEEE"};
  auto end = std::chrono::steady_clock::now() + 60s;
  while (pushed < 250 && std::chrono::steady_clock::now() < end) {
    if (pushed % 25 == 0) x.run(std::string("xsetroot -solid '") + colours[(pushed / 25) % 4] + "'");
    auto f = (*src)->next_frame(500ms);
    if (!f) {
      ADD_FAILURE() << f.error().message();
      return {};
    }
    if (!*f) continue;
    auto r = (*enc)->encode(**f);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    ++pushed;
    if (*r) aus.push_back({std::move((*r)->data), (*r)->keyframe});
  }
  while (aus.size() < pushed && std::chrono::steady_clock::now() < end) {
    if (auto au = (*enc)->take_ready())
      aus.push_back({std::move(au->data), au->keyframe});
    else
      std::this_thread::sleep_for(2ms);
  }
  return aus;
}

// 10 s of H.265 from libx265, split into access units at each picture's first slice.
std::vector<Au> ffmpeg_h265(const fs::path& dir) {
  auto path = dir / "in.hevc";
  auto out = run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -pix_fmt yuv420p -c:v libx265 "
                 "-x265-params log-level=error:keyint=25:bframes=0:repeat-headers=1 -f hevc " + path.string());
  EXPECT_TRUE(out.empty()) << out;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<Au> aus;
  Au cur{{}, false};
  bool has_picture = false;
  for (const auto& nal : capture::hevc::nal_units(bytes)) {
    bool starts_picture = nal.type < 32 && nal.bytes.size() > 2 && (nal.bytes[2] & 0x80);
    bool param = nal.type >= 32 && nal.type <= 35;
    // A new access unit starts at a parameter set after a picture, or at a first slice after a picture.
    if (has_picture && (param || starts_picture)) {
      aus.push_back(std::move(cur));
      cur = {{}, false};
      has_picture = false;
    }
    if (nal.type < 32) has_picture = true;
    cur.data.insert(cur.data.end(), {0, 0, 0, 1});
    cur.data.insert(cur.data.end(), nal.bytes.begin(), nal.bytes.end());
    if (capture::hevc::is_irap(nal.type)) cur.keyframe = true;
  }
  if (!cur.data.empty()) aus.push_back(std::move(cur));
  return aus;
}

// Records `aus` at 25 fps with 10 s of a 1 kHz stereo tone in 20 ms ADPCM packets, about 20
// times faster than real time, and checks that the record queue dropped nothing.
core::rec::Outcome record(const std::vector<Au>& aus, bool hevc, const fs::path& file,
                          core::rec::EncoderFactory encoder = {}) {
  LogCapture log;
  core::rec::Slot slot(base::Clock::real(), std::move(encoder));
  auto sink = core::rec::FileSink::create(file.string());
  EXPECT_TRUE(sink) << sink.error().message();
  slot.start(std::move(*sink), {});
  // The record thread builds its sound encoder first; frames fed before it is up only queue.
  EXPECT_TRUE(slot.wait_ready());
  core::audio::StepState st{};
  std::size_t sample = 0;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    // A session taps frames as they arrive; this one arrives every 2 ms instead of every 40.
    std::this_thread::sleep_for(2ms);
    auto stamp = static_cast<std::uint32_t>(5'000'000 + i * 40);
    slot.with_tap([&](core::rec::RecordTap& t) { t.video(hevc, aus[i].keyframe, stamp, aus[i].data); });
    for (int k = 1; k <= 2; ++k) {
      std::vector<std::int16_t> pcm(960 * 2);
      for (std::size_t j = 0; j < 960; ++j, ++sample)
        pcm[2 * j] = pcm[2 * j + 1] =
            static_cast<std::int16_t>(std::lround(6000 * std::sin(2 * M_PI * 1000 * double(sample) / 48000)));
      slot.tap_audio({48000, 2, core::audio::encode_from(pcm, 2, st)}, stamp + 20 * k);
    }
  }
  auto out = slot.stop();
  EXPECT_FALSE(log.contains("[record] recording ended with")) << "the record queue dropped frames or packets";
  if (!out) return base::fail("no recording");
  return std::move(*out);
}

std::map<std::string, std::string> probe(const fs::path& file) {
  auto text = run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,width,height "
                  "-show_entries format=duration -of default=nw=1 " + file.string());
  std::map<std::string, std::string> kv;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "codec_name" && kv.count("codec_name")) key = "codec_name2";
    kv[key] = value;
  }
  return kv;
}

class RecordingE2e : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-rec-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void check(const fs::path& file, const std::string& video_codec, double width) {
    auto kv = probe(file);
    EXPECT_EQ(kv["codec_name"], video_codec);
    EXPECT_EQ(kv["codec_name2"], "aac");
    EXPECT_EQ(kv["sample_rate"], "48000");
    EXPECT_EQ(kv["channels"], "2");
    EXPECT_EQ(std::stod(kv["width"].empty() ? "0" : kv["width"]), width);
    double duration = std::stod(kv["duration"].empty() ? "0" : kv["duration"]);
    EXPECT_NEAR(duration, 10.0, 0.3);
    EXPECT_EQ(run("ffmpeg -v error -i " + file.string() + " -f null -"), "");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path dir_;
};

}  // namespace

TEST_F(RecordingE2e, CapturedH264WithSound) {
  auto aus = capture_h264();
  ASSERT_EQ(aus.size(), 250u);
  auto file = dir_ / "h264.mp4";
  auto out = record(aus, false, file);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(*out);
  check(file, "h264", 640);

  // The same with only voaacenc to encode the sound.
  auto file2 = dir_ / "h264-voaacenc.mp4";
  auto out2 = record(aus, false, file2, [] {
    std::string_view only[] = {"voaacenc"};
    return core::rec::aac::platform(only);
  });
  ASSERT_TRUE(out2) << out2.error().message();
  check(file2, "h264", 640);
}

TEST_F(RecordingE2e, H265WithSound) {
  auto aus = ffmpeg_h265(dir_);
  ASSERT_EQ(aus.size(), 250u);
  EXPECT_TRUE(aus.front().keyframe);
  auto file = dir_ / "h265.mp4";
  auto out = record(aus, true, file);
  ASSERT_TRUE(out) << out.error().message();
  check(file, "hevc", 320);
}
