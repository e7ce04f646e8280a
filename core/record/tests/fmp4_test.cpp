#include "core/record/fmp4.hpp"

#include <gtest/gtest.h>

#include "core/record/tests/box_walker.hpp"

using namespace core::rec::fmp4;
using box_walker::be32;

namespace {
VideoTrack h264_track(Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC}) {
  return {H264Config{std::move(sps), {0x68, 0xEE, 0x3C, 0x80}}, 1280, 720};
}
const box_walker::Box& at(const std::vector<box_walker::Box>& boxes, const std::string& type) {
  for (const auto& b : boxes)
    if (b.type == type) return b;
  ADD_FAILURE() << "no " << type;
  static box_walker::Box none;
  return none;
}
}  // namespace

TEST(Fmp4, InitSegmentWithoutSound) {
  auto init = init_segment(h264_track(), std::nullopt);
  auto top = box_walker::walk(init.bytes);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[0].size, 36u);
  const auto& moov = top[1];
  EXPECT_EQ(moov.type, "moov");
  EXPECT_EQ(moov.offset + moov.size, init.bytes.size());
  EXPECT_EQ(moov.count("trak"), 1u);
  ASSERT_TRUE(moov.find("mvex"));
  EXPECT_EQ(moov.find("mvex")->count("trex"), 1u);
  const auto* mvhd = moov.find("mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(mvhd->size, 108u);
  EXPECT_EQ(be32(init.bytes, mvhd->offset + mvhd->size - 4), 3u);  // next_track_ID
  const auto* stbl = moov.find("trak")->find("mdia")->find("minf")->find("stbl");
  ASSERT_TRUE(stbl);
  for (const char* t : {"stts", "stsc", "stco"}) EXPECT_EQ(stbl->find(t)->size, 16u) << t;
  EXPECT_EQ(stbl->find("stsz")->size, 20u);
  EXPECT_EQ(moov.find("trak")->find("tkhd")->size, 92u);
  EXPECT_EQ(moov.find("trak")->find("mdia")->find("hdlr")->size, 45u);
}

TEST(Fmp4, MehdOffsetPointsAtTheDurationField) {
  auto init = init_segment(h264_track(), SoundTrack{});
  ASSERT_LE(init.mehd_offset + 8, init.bytes.size());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(init.bytes[init.mehd_offset + i], 0);
  EXPECT_EQ(std::string(init.bytes.begin() + static_cast<long>(init.mehd_offset) - 8,
                        init.bytes.begin() + static_cast<long>(init.mehd_offset) - 4),
            "mehd");
  auto patched = init.bytes;
  for (int i = 0; i < 8; ++i) patched[init.mehd_offset + i] = static_cast<std::uint8_t>(0xA0 + i);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < patched.size(); ++i) differ += patched[i] != init.bytes[i];
  EXPECT_EQ(differ, 8u);
  auto moov = box_walker::walk(init.bytes)[1];
  EXPECT_EQ(moov.count("trak"), 2u);
  EXPECT_EQ(moov.find("mvex")->count("trex"), 2u);
}

TEST(Fmp4, AvcCFromShortSps) {
  auto init = init_segment(h264_track({0x67}), std::nullopt);
  auto moov = box_walker::walk(init.bytes)[1];
  const auto* entry = moov.find("trak")->find("mdia")->find("minf")->find("stbl")->find("stsd")->find("avc1");
  ASSERT_TRUE(entry);
  const auto* avcc = entry->find("avcC");
  ASSERT_TRUE(avcc);
  const auto* p = init.bytes.data() + avcc->offset + 8;
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 66);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 31);
  EXPECT_EQ(p[4], 0xFF);
  EXPECT_EQ(p[5], 0xE1);
}

TEST(Fmp4, AudioSpecificConfigAndEsds) {
  EXPECT_EQ(audio_specific_config(48000, 2), (std::array<std::uint8_t, 2>{0x11, 0x90}));
  EXPECT_EQ(audio_specific_config(44100, 1), (std::array<std::uint8_t, 2>{0x12, 0x08}));
  EXPECT_EQ(audio_specific_config(12345, 2), audio_specific_config(48000, 2));
  auto init = init_segment(h264_track(), SoundTrack{});
  auto moov = box_walker::walk(init.bytes)[1];
  const auto& sound = moov.children[2];
  ASSERT_EQ(sound.type, "trak");
  const auto* mp4a = sound.find("mdia")->find("minf")->find("stbl")->find("stsd")->find("mp4a");
  ASSERT_TRUE(mp4a);
  const auto* esds = mp4a->find("esds");
  ASSERT_TRUE(esds);
  EXPECT_EQ(esds->size, 39u);
  EXPECT_EQ(be32(init.bytes, sound.find("mdia")->find("mdhd")->offset + 20), 48000u);  // timescale
}

TEST(Fmp4, FragmentOffsetsSizesAndFlags) {
  std::vector<Sample> video = {{Bytes(100, 1), 40, true}, {Bytes(50, 2), 40, false}};
  std::vector<Sample> sound = {{Bytes(300, 3), 1024, true}};
  auto frag = fragment(7, 1000, video, 48000, sound);
  auto top = box_walker::walk(frag);
  ASSERT_EQ(top.size(), 2u);
  const auto& moof = at(top, "moof");
  const auto& mdat = at(top, "mdat");
  EXPECT_EQ(mdat.size, 458u);
  EXPECT_EQ(moof.count("traf"), 2u);
  auto trun = [&](std::size_t i) { return moof.children[1 + i].find("trun"); };
  EXPECT_EQ(be32(frag, trun(0)->offset + 16), moof.size + 8);
  EXPECT_EQ(be32(frag, trun(1)->offset + 16), moof.size + 158);
  // Video samples: duration, size, flags.
  EXPECT_EQ(be32(frag, trun(0)->offset + 20 + 8), 0x02000000u);
  EXPECT_EQ(be32(frag, trun(0)->offset + 20 + 12 + 8), 0x01010000u);
  // Sound sample: duration 1024 and no flags (trun of one sample: 20 + 8 bytes).
  EXPECT_EQ(be32(frag, trun(1)->offset + 20), 1024u);
  EXPECT_EQ(trun(1)->size, 28u);
  // The data offsets point at the samples' bytes.
  EXPECT_EQ(frag[moof.size + 8], 1);
  EXPECT_EQ(frag[moof.size + 158], 3);
  EXPECT_EQ(be32(frag, moof.find("mfhd")->offset + 12), 7u);
}

TEST(Fmp4, VideoOnlyFragment) {
  auto frag = fragment(1, 0, {{Bytes(10, 9), 33, true}}, 0, {});
  auto top = box_walker::walk(frag);
  const auto& moof = at(top, "moof");
  EXPECT_EQ(moof.count("traf"), 1u);
  EXPECT_EQ(be32(frag, moof.children[1].find("trun")->offset + 16), moof.size + 8);
  EXPECT_EQ(moof.children[1].find("tfdt")->size, 20u);
  EXPECT_EQ(moof.children[1].find("tfhd")->size, 16u);
}
