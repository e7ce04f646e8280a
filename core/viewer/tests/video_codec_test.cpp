// The frame handler on real streams: H.264 from libx264 and H.265 from libx265 (made here with
// ffmpeg), checked against the codec strings and records the page's decoder needs, and decoded
// back by ffmpeg from what the handler hands on.
#include "core/viewer/video_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "capture-engine/annexb.hpp"
#include "capture-engine/hevc.hpp"
#include "core/session/outbox.hpp"
#include "testing/command.hpp"
#include "testing/ffmpeg_stream.hpp"
#include "testing/scratch_dir.hpp"
#include "tools/session-probe/annexb.hpp"

using core::viewer::EventSender;
using core::viewer::VideoIn;
using proto::ViewerMsg;
namespace event = core::viewer::event;
namespace annexb = capture::annexb;
namespace hevc = capture::hevc;

namespace {

using Bytes = std::vector<std::uint8_t>;

class VideoCodec : public tl_test::ScratchDir {
protected:
  std::vector<Bytes> stream(const std::string& args, const char* format, std::uint8_t delimiter, bool h265) {
    return tl_test::ffmpeg_units(dir_, args, format, delimiter, h265);
  }

  // Feeds the units (the first a keyframe) and returns the events.
  std::vector<core::viewer::ViewerEvent> feed(const std::vector<Bytes>& units, proto::VideoCodec codec) {
    auto [out, in] = core::outbox::outbox<ViewerMsg>();
    auto lane0 = out.lane(core::outbox::Lane::Control);
    EventSender events;
    VideoIn video(nullptr, nullptr);
    video.set_codec(codec);
    for (std::size_t i = 0; i < units.size(); ++i)
      video.frame(i == 0, static_cast<std::uint32_t>(i * 40), units[i], lane0, events);
    EXPECT_EQ(lane0.queued(), units.size());  // one acknowledgement each, no keyframe asks
    std::vector<core::viewer::ViewerEvent> got;
    while (auto e = events.try_recv()) got.push_back(std::move(*e));
    return got;
  }

  // What ffmpeg says when it decodes the Annex-B stream rebuilt from the parameter sets and
  // the length-prefixed frames.
  std::string decode(const std::vector<Bytes>& sets, const std::vector<core::viewer::ViewerEvent>& events,
                     const char* format) {
    Bytes annexb_stream;
    for (const auto& s : sets) {
      annexb_stream.insert(annexb_stream.end(), {0, 0, 0, 1});
      annexb_stream.insert(annexb_stream.end(), s.begin(), s.end());
    }
    for (const auto& e : events) {
      const auto* f = std::get_if<event::VideoFrame>(&e);
      if (!f) continue;
      for (std::size_t at = 0; at + 4 <= f->data.size();) {
        const std::size_t len = (std::size_t{f->data[at]} << 24) | (std::size_t{f->data[at + 1]} << 16) |
                                (std::size_t{f->data[at + 2]} << 8) | f->data[at + 3];
        annexb_stream.insert(annexb_stream.end(), {0, 0, 0, 1});
        annexb_stream.insert(annexb_stream.end(), f->data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             f->data.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + len;
      }
    }
    const auto path = dir_ / (std::string("rebuilt.") + format);
    put(path, std::string(annexb_stream.begin(), annexb_stream.end()));
    return tl_test::output_of(std::string("ffmpeg -v error -nostdin -f ") + format + " -i '" + path.string() +
                              "' -f null - 2>&1");
  }
};

std::size_t frames(const std::vector<core::viewer::ViewerEvent>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    return std::holds_alternative<event::VideoFrame>(e);
  }));
}

// Sets the first constraint-indicator byte of the SPS in an H.265 access unit, keeping the
// unit's emulation prevention right.
Bytes with_constraint_byte(const Bytes& au, std::uint8_t value) {
  Bytes out;
  const auto starts = annexb::collect_nal_starts(au);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto nal = annexb::nal_unit(au, starts, i);
    out.insert(out.end(), {0, 0, 0, 1});
    if (((nal[0] >> 1) & 0x3F) != hevc::kSps) {
      out.insert(out.end(), nal.begin(), nal.end());
      continue;
    }
    auto rbsp = annexb::nal_payload_to_rbsp(nal);
    // Header (2), layer count and nesting (1), profile (1), compatibility flags (4).
    rbsp[8] = value;
    int zeros = 0;
    for (auto b : rbsp) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }
  return out;
}

TEST_F(VideoCodec, H264HighAtLevel31) {
  const auto units =
      stream("-c:v libx264 -profile:v high -level 3.1 -bf 0 -x264-params aud=1", "h264", 9, false);
  ASSERT_EQ(units.size(), 5u);
  const auto sets = annexb::extract_sps_pps(units[0]);
  ASSERT_TRUE(sets.sps && sets.pps);
  const auto events = feed(units, proto::VideoCodec::H264);
  ASSERT_EQ(events.size(), 6u);
  const auto& config = std::get<event::VideoConfig>(events[0]);
  EXPECT_EQ(config.codec, "avc1.64001f");
  EXPECT_EQ(config.width, 640u);
  EXPECT_EQ(config.height, 360u);
  const std::size_t n = sets.sps->size(), p = sets.pps->size();
  ASSERT_EQ(config.description.size(), 11 + n + p);
  EXPECT_EQ(Bytes(config.description.begin() + 8, config.description.begin() + 8 + static_cast<std::ptrdiff_t>(n)),
            *sets.sps);
  EXPECT_EQ(Bytes(config.description.end() - static_cast<std::ptrdiff_t>(p), config.description.end()), *sets.pps);
  EXPECT_EQ(frames(events), 5u);
  EXPECT_EQ(decode({*sets.sps, *sets.pps}, events, "h264"), "");
}

TEST_F(VideoCodec, H265CodecStrings) {
  const auto units = stream("-c:v libx265 -x265-params log-level=error:level-idc=3.1:bframes=0:aud=1", "hevc",
                            hevc::kAud, true);
  ASSERT_EQ(units.size(), 5u);
  const auto sets = hevc::extract_parameter_sets(units[0]);
  ASSERT_TRUE(sets.vps && sets.sps && sets.pps);
  const auto events = feed(units, proto::VideoCodec::Hevc);
  ASSERT_EQ(events.size(), 6u);
  const auto& config = std::get<event::VideoConfig>(events[0]);
  // libx265 marks its pictures progressive and frame-only.
  EXPECT_EQ(config.codec, "hvc1.1.6.L93.90");
  EXPECT_EQ(config.width, 640u);
  EXPECT_EQ(config.height, 360u);
  EXPECT_EQ(config.description, hevc::build_hvcc(*sets.vps, *sets.sps, *sets.pps));
  EXPECT_EQ(frames(events), 5u);
  EXPECT_EQ(decode({*sets.vps, *sets.sps, *sets.pps}, events, "hevc"), "");

  struct Row {
    std::uint8_t constraint;
    const char* codec;
  };
  for (const Row row : {Row{0xB0, "hvc1.1.6.L93.B0"}, Row{0x00, "hvc1.1.6.L93"}}) {
    const auto patched = feed({with_constraint_byte(units[0], row.constraint)}, proto::VideoCodec::Hevc);
    ASSERT_EQ(patched.size(), 2u);
    EXPECT_EQ(std::get<event::VideoConfig>(patched[0]).codec, row.codec);
  }
}

// What the viewer hands on, turned back into an Annex-B file by the command-line probe, is a
// stream ffmpeg reads as the codec that was sent, every picture decoding cleanly.
TEST_F(VideoCodec, ProbeFilesOfBothCodecsDecode) {
  struct Row {
    const char* args;
    const char* format;
    std::uint8_t delimiter;
    proto::VideoCodec codec;
  };
  for (const Row row : {Row{"-c:v libx264 -bf 0 -x264-params aud=1", "h264", 9, proto::VideoCodec::H264},
                        Row{"-c:v libx265 -x265-params log-level=error:bframes=0:aud=1", "hevc", hevc::kAud,
                            proto::VideoCodec::Hevc}}) {
    SCOPED_TRACE(row.format);
    const auto events = feed(stream(row.args, row.format, row.delimiter, row.codec == proto::VideoCodec::Hevc),
                             row.codec);
    ASSERT_FALSE(events.empty());
    const auto& config = std::get<event::VideoConfig>(events[0]);
    Bytes file;
    for (const auto& e : events)
      if (const auto* f = std::get_if<event::VideoFrame>(&e))
        session_probe::append_annexb(file, config.codec, config.description, f->data, f->key);
    const auto path = dir_ / (std::string("probe.") + row.format);
    put(path, std::string(file.begin(), file.end()));
    EXPECT_EQ(tl_test::output_of("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                 "stream=codec_name,nb_read_frames -of csv=p=0 '" + path.string() + "'"),
              std::string(row.format) + ",5\n");
    EXPECT_EQ(tl_test::output_of("ffmpeg -v error -nostdin -i '" + path.string() + "' -f null - 2>&1"), "");
  }
}

TEST(VideoCodecString, H265ProfileSpaceTierAndLastConstraintByte) {
  capture::hevc::HevcSps sps;
  sps.general_profile_tier_level = {0x62, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 120};
  // Space 1 ("A"), high tier, profile 2; flag 2; constraint bytes up to the fifth.
  EXPECT_EQ(core::viewer::hevc_codec_string(sps), "hvc1.A2.4.H120.00.00.00.00.01");
  sps.general_profile_tier_level = {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 30};
  EXPECT_EQ(core::viewer::hevc_codec_string(sps), "hvc1.1.80000000.L30");
}

}  // namespace
