#include "capture-engine/hevc.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/bitwriter.hpp"
#include "testing/paths.hpp"

namespace capture::hevc {
namespace {

using Vec = std::vector<std::uint8_t>;
using tl_test::BitWriter;

Vec read_fixture(const std::string& name) {
  std::ifstream in(tl_test::source_dir() / "capture-engine/tests/fixtures" / name, std::ios::binary);
  return Vec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Vec header(std::uint8_t type) { return {static_cast<std::uint8_t>(type << 1), 0x01}; }

const std::array<std::uint8_t, 12> kMainPtl = {0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x7B};

struct SpsFields {
  unsigned sub_layers_minus1 = 0;
  bool nesting = true;
  unsigned chroma = 1;
  unsigned width = 1920;
  unsigned height = 1088;
  bool window = true;
  unsigned left = 0, right = 0, top = 0, bottom = 4;
  unsigned depth_luma = 0, depth_chroma = 0;
};

Vec make_sps(const SpsFields& f) {
  BitWriter w;
  w.bits(0, 4).bits(f.sub_layers_minus1, 3).bit(f.nesting);
  for (auto b : kMainPtl) w.bits(b, 8);
  if (f.sub_layers_minus1 > 0) {
    for (unsigned i = 0; i < f.sub_layers_minus1; ++i) w.bit(i % 2 == 0).bit(true);  // profile on even layers, level on all
    for (unsigned i = f.sub_layers_minus1; i < 8; ++i) w.bits(0, 2);
    for (unsigned i = 0; i < f.sub_layers_minus1; ++i) {
      if (i % 2 == 0) w.bits(0xFFFFFFFF, 32).bits(0xFFFFFFFF, 32).bits(0xFFFFFF, 24);
      w.bits(0xAA, 8);
    }
  }
  w.ue(0).ue(f.chroma);
  if (f.chroma == 3) w.bit(false);
  w.ue(f.width).ue(f.height).bit(f.window);
  if (f.window) w.ue(f.left).ue(f.right).ue(f.top).ue(f.bottom);
  w.ue(f.depth_luma).ue(f.depth_chroma).ue(4).trailing();
  return tl_test::nal(header(kSps), w.bytes());
}

TEST(Hevc, SplitsUnitsAndTrimsTrailingZeros) {
  const Vec au = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0,     // VPS with two trailing zeros
                  0, 0, 1, 0x4E,                          // one byte: left out
                  0, 0, 1, 0x26, 0x01, 0xAF, 0x00};       // IDR slice (type 19)
  const auto units = nal_units(au);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].type, kVps);
  EXPECT_EQ(Vec(units[0].bytes.begin(), units[0].bytes.end()), (Vec{0x40, 0x01, 0x0C}));
  EXPECT_EQ(units[1].type, 19);
  EXPECT_EQ(Vec(units[1].bytes.begin(), units[1].bytes.end()), (Vec{0x26, 0x01, 0xAF}));
}

TEST(Hevc, LengthPrefixedKeepsOnlySlices) {
  const Vec au = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC1,
                  0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x09};
  EXPECT_EQ(annexb_to_length_prefixed(au, {32, 33, 34, 35}), (Vec{0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x09}));
  const auto ps = extract_parameter_sets(au);
  EXPECT_EQ(ps.vps, (Vec{0x40, 0x01, 0x0C}));
  EXPECT_EQ(ps.sps, (Vec{0x42, 0x01, 0x01}));
  EXPECT_EQ(ps.pps, (Vec{0x44, 0x01, 0xC1}));
}

TEST(Hevc, ParameterSetsGoInFrontOfIrapWithoutSps) {
  const Vec vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
  const Bytes sets[] = {vps, sps, pps};
  const Vec idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
  const Vec with_sets = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC1,
                         0, 0, 0, 1, 0x26, 0x01, 0xAF};
  EXPECT_EQ(ensure_parameter_sets_on_irap(idr, sets), with_sets);
  EXPECT_EQ(ensure_parameter_sets_on_irap(with_sets, sets), with_sets) << "already carries an SPS";
  const Vec trailing = {0, 0, 0, 1, 0x02, 0x01, 0xD0};  // type 1: not a random-access picture
  EXPECT_EQ(ensure_parameter_sets_on_irap(trailing, sets), trailing);
  const Vec cra = {0, 0, 1, 0x2A, 0x01, 0x55};  // type 21
  EXPECT_EQ(ensure_parameter_sets_on_irap(cra, sets).size(), cra.size() + 3 * 7);
}

TEST(Hevc, ParsesSps) {
  struct Case {
    const char* name;
    SpsFields f;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  const Case cases[] = {
      {"1080p Main with 8 bottom rows cut", {}, {{1920, 1080}}},
      {"no conformance window", {.window = false}, {{1920, 1088}}},
      {"sub-layers with profile and level info", {.sub_layers_minus1 = 3, .nesting = false}, {{1920, 1080}}},
      {"4:2:2 cuts rows one by one", {.chroma = 2, .left = 2, .bottom = 8}, {{1916, 1080}}},
      {"4:4:4 cuts in whole pixels", {.chroma = 3, .right = 1, .bottom = 8}, {{1919, 1080}}},
      {"window larger than the picture", {.right = 961, .bottom = 0}, std::nullopt},
      {"window as large as the picture", {.right = 960, .bottom = 0}, {{0, 1088}}},
  };
  for (const auto& c : cases) {
    const auto sps = parse_sps(make_sps(c.f));
    if (!c.size) {
      EXPECT_FALSE(sps) << c.name;
      continue;
    }
    ASSERT_TRUE(sps) << c.name;
    EXPECT_EQ(std::pair(sps->width, sps->height), *c.size) << c.name;
    EXPECT_EQ(sps->general_profile_tier_level, kMainPtl) << c.name;
    EXPECT_EQ(sps->temporal_layers, c.f.sub_layers_minus1 + 1) << c.name;
    EXPECT_EQ(sps->temporal_id_nesting, c.f.nesting) << c.name;
    EXPECT_EQ(sps->chroma_format_idc, c.f.chroma) << c.name;
  }
}

TEST(Hevc, RejectsShortOrForeignSps) {
  const auto sps = make_sps({});
  for (std::size_t n = 0; n + 2 < sps.size(); ++n) EXPECT_FALSE(parse_sps(std::span(sps).first(n))) << n;
  auto vps = sps;
  vps[0] = 0x40;
  EXPECT_FALSE(parse_sps(vps));
}

TEST(Hevc, BuildsHvcc) {
  const Vec vps = {0x40, 0x01, 0x0C, 0x01}, pps = {0x44, 0x01, 0xC1};
  const auto sps = make_sps({.sub_layers_minus1 = 2, .nesting = true, .depth_luma = 2, .depth_chroma = 2});
  const auto rec = build_hvcc(vps, sps, pps);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 23 + 15 + vps.size() + sps.size() + pps.size());
  const Vec head(rec->begin(), rec->begin() + 23);
  Vec want = {1};
  want.insert(want.end(), kMainPtl.begin(), kMainPtl.end());
  want.insert(want.end(), {0xF0, 0x00, 0xFC, 0xFD, 0xFA, 0xFA, 0x00, 0x00, (3 << 3) | 4 | 3, 3});
  EXPECT_EQ(head, want);
  std::size_t at = 23;
  for (const auto& [tag, set] : {std::pair<std::uint8_t, Vec>{0xA0, vps}, {0xA1, sps}, {0xA2, pps}}) {
    EXPECT_EQ((*rec)[at], tag);
    EXPECT_EQ((*rec)[at + 1], 0);
    EXPECT_EQ((*rec)[at + 2], 1);
    EXPECT_EQ(((*rec)[at + 3] << 8) | (*rec)[at + 4], static_cast<int>(set.size()));
    EXPECT_EQ(Vec(rec->begin() + static_cast<std::ptrdiff_t>(at + 5), rec->begin() + static_cast<std::ptrdiff_t>(at + 5 + set.size())), set);
    at += 5 + set.size();
  }

  Vec big_vps(70000, 0x55);
  big_vps[0] = 0x40;
  EXPECT_FALSE(build_hvcc(big_vps, sps, pps));
  EXPECT_FALSE(build_hvcc(vps, pps, pps)) << "the SPS must parse";
}

TEST(Hevc, ReadsRealEncoderOutput) {
  struct Case {
    const char* file;
    std::uint32_t width, height;
    std::uint8_t chroma, depth, layers;
  };
  const Case cases[] = {
      {"hevc_320x180_main.hevc", 320, 180, 1, 0, 1},
      {"hevc_352x288_422_10bit.hevc", 352, 288, 2, 2, 1},
      {"hevc_320x180_sublayers.hevc", 320, 180, 1, 0, 2},
  };
  for (const auto& c : cases) {
    const Vec stream = read_fixture(c.file);
    ASSERT_FALSE(stream.empty()) << c.file;
    const auto ps = extract_parameter_sets(stream);
    ASSERT_TRUE(ps.vps && ps.sps && ps.pps) << c.file;
    const auto sps = parse_sps(*ps.sps);
    ASSERT_TRUE(sps) << c.file;
    EXPECT_EQ(sps->width, c.width) << c.file;
    EXPECT_EQ(sps->height, c.height) << c.file;
    EXPECT_EQ(sps->chroma_format_idc, c.chroma) << c.file;
    EXPECT_EQ(sps->bit_depth_luma_minus8, c.depth) << c.file;
    EXPECT_EQ(sps->bit_depth_chroma_minus8, c.depth) << c.file;
    EXPECT_EQ(sps->temporal_layers, c.layers) << c.file;
    const auto rec = build_hvcc(*ps.vps, *ps.sps, *ps.pps);
    ASSERT_TRUE(rec) << c.file;
    EXPECT_EQ((*rec)[1], (*ps.sps)[3]) << "profile byte follows the SPS's first payload byte";

    // The stream holds one IRAP picture that already carries its parameter sets.
    const auto units = nal_units(stream);
    EXPECT_TRUE(std::any_of(units.begin(), units.end(), [](const NalUnit& u) { return is_irap(u.type); })) << c.file;
    const auto slices = annexb_to_length_prefixed(stream, {32, 33, 34, 35});
    EXPECT_LT(slices.size(), stream.size()) << c.file;
  }
}

}  // namespace
}  // namespace capture::hevc
