#include "capture-engine/annexb.hpp"

#include <gtest/gtest.h>

#include "testing/bitwriter.hpp"

namespace capture::annexb {
namespace {

using Vec = std::vector<std::uint8_t>;
using tl_test::BitWriter;

TEST(AnnexB, FindsStartsOfBothLengths) {
  const Vec au = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0xDD};
  const auto starts = collect_nal_starts(au);
  const std::vector<NalStart> want = {{0, 4, 7}, {6, 3, 8}, {11, 3, 5}};
  EXPECT_EQ(starts, want);
  EXPECT_EQ(annexb_to_avcc(au, {7, 8, 9}), (Vec{0, 0, 0, 3, 0x65, 0xCC, 0xDD}));
  EXPECT_EQ(annexb_to_avcc(au, {}),
            (Vec{0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB, 0, 0, 0, 3, 0x65, 0xCC, 0xDD}));
}

TEST(AnnexB, StartCodeEdges) {
  struct Case {
    const char* name;
    Vec bytes;
    std::vector<NalStart> starts;
  };
  const Case cases[] = {
      {"shorter than four bytes", {0, 0, 1}, {}},
      {"start code in the last three bytes", {0xAA, 0xBB, 0, 0, 1}, {}},
      {"four-byte code with nothing after it", {0xAA, 0, 0, 0, 1}, {}},
      {"one byte after the code", {0, 0, 1, 0x67}, {{0, 3, 7}}},
      {"no start code", {1, 2, 3, 4, 5, 6}, {}},
      {"zeros before a four-byte code", {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41}, {{0, 3, 5}, {6, 4, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_nal_starts(c.bytes), c.starts) << c.name;
}

// The rules collect_nal_starts follows, checked one byte at a time, to compare the fast search
// against.
std::vector<NalStart> starts_by_bytes(const Vec& b) {
  std::vector<NalStart> out;
  const std::size_t n = b.size();
  std::size_t j = 0;
  while (n >= 4 && n - j >= 4) {
    std::size_t len = 0;
    if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 0 && b[j + 3] == 1) len = 4;
    else if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) len = 3;
    if (len == 0) {
      ++j;
      continue;
    }
    if (j + len >= n) break;
    out.push_back({j, len, static_cast<std::uint8_t>(b[j + len] & 0x1F)});
    j += len;
  }
  return out;
}

TEST(AnnexB, TrickyStartCodePositions) {
  struct Case {
    const char* name;
    Vec bytes;
    std::vector<NalStart> starts;
  };
  // A buffer of `n` filler bytes (0x55) with `code` written at `at`.
  auto place = [](std::size_t n, std::size_t at, const Vec& code) {
    Vec v(n, 0x55);
    std::copy(code.begin(), code.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  const Vec c3 = {0, 0, 1, 0x65}, c4 = {0, 0, 0, 1, 0x65};
  const Case cases[] = {
      {"four-byte code at the very start", {0, 0, 0, 1, 0x67, 0xAA}, {{0, 4, 7}}},
      {"three-byte code with one byte after it at the end", place(12, 8, c3), {{8, 3, 5}}},
      {"four-byte code with one byte after it at the end", place(12, 7, c4), {{7, 4, 5}}},
      {"01 in the last byte after two zeros", {0x55, 0x55, 0x55, 0x55, 0, 0, 1}, {}},
      {"run of zeros before the 01 takes the last three zeros", {0, 0, 0, 0, 0, 0, 1, 0x41}, {{3, 4, 1}}},
      {"01 after one zero only", {0x55, 0, 1, 0x65, 0, 1, 0x41, 0x55}, {}},
      {"01 bytes without zeros", {1, 1, 1, 1, 1, 1, 1, 1}, {}},
      {"zeros only", Vec(40, 0), {}},
      {"emulation-prevented 00 00 03 01 is no code", {0x55, 0, 0, 3, 1, 0x55, 0x55}, {}},
      {"codes back to back", {0, 0, 1, 0x09, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0x55}, {{0, 3, 9}, {4, 3, 7}, {8, 4, 8}}},
      {"header byte 00 starting the next code", {0, 0, 1, 0, 0, 1, 0x65, 0x55}, {{0, 3, 0}, {3, 3, 5}}},
      {"code split across the first 8-byte word", place(24, 6, c3), {{6, 3, 5}}},
      {"four-byte code split across the first 8-byte word", place(24, 5, c4), {{5, 4, 5}}},
      {"code split across a 16-byte block", place(40, 14, c3), {{14, 3, 5}}},
      {"code split across a 32-byte block", place(80, 31, c4), {{31, 4, 5}}},
      {"code split across a 64-byte block", place(160, 62, c3), {{62, 3, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_nal_starts(c.bytes), c.starts) << c.name;
    EXPECT_EQ(starts_by_bytes(c.bytes), c.starts) << c.name << " (byte-wise rules)";
  }
}

TEST(AnnexB, StartSearchAgreesWithByteWiseRules) {
  // Every buffer of up to 10 bytes over {00, 01, 65}: all zero runs, near-misses and code
  // positions near the ends.
  const std::uint8_t alphabet[] = {0, 1, 0x65};
  for (std::size_t n = 0; n <= 10; ++n) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < n; ++i) count *= 3;
    Vec v(n);
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t i = 0, r = k; i < n; ++i, r /= 3) v[i] = alphabet[r % 3];
      ASSERT_EQ(collect_nal_starts(v), starts_by_bytes(v)) << ::testing::PrintToString(v);
    }
  }
  // Long buffers mostly of 00 and 01 so that codes and near-misses fall at every offset of the
  // wide blocks a memchr compares at once.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    Vec v(1 + next() % 700);
    for (auto& b : v) {
      const auto r = next() >> 24;
      b = r < 110 ? 0 : r < 200 ? 1 : static_cast<std::uint8_t>(r);
    }
    ASSERT_EQ(collect_nal_starts(v), starts_by_bytes(v)) << "round " << round;
  }
}

TEST(AnnexB, NextStartFromAnOffset) {
  const Vec au = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB};
  EXPECT_EQ(next_nal_start(au, 0), (NalStart{0, 4, 7}));
  EXPECT_EQ(next_nal_start(au, 4), (NalStart{6, 4, 8}));
  // A zero before the scan position does not join the code.
  EXPECT_EQ(next_nal_start(au, 7), (NalStart{7, 3, 8}));
  EXPECT_EQ(next_nal_start(au, 8), std::nullopt);
  EXPECT_EQ(next_nal_start(au, au.size()), std::nullopt);
  EXPECT_EQ(next_nal_start(au, au.size() + 5), std::nullopt);

  std::vector<NalStart> seen;
  for_each_nal_unit(au, [&](const NalStart& s, Bytes unit) {
    seen.push_back(s);
    EXPECT_EQ(unit.size(), 2u);
    return false;  // stops after the first
  });
  EXPECT_EQ(seen, (std::vector<NalStart>{{0, 4, 7}}));
}

TEST(AnnexB, UnitsKeepTrailingZerosAndSkipEmptyOnes) {
  // The first unit ends in a zero that belongs to it; the empty unit before it is left out.
  const Vec au = {0, 0, 1, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(annexb_to_avcc(au, {}), (Vec{0, 0, 0, 3, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41}));
}

TEST(AnnexB, ExtractsFirstParameterSets) {
  const Vec au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x67, 9, 9,
                  0, 0, 1, 0x68, 3, 0, 0, 1, 0x68, 8, 0, 0, 1, 0x65, 7};
  const auto ps = extract_sps_pps(au);
  EXPECT_EQ(ps.sps, (Vec{0x67, 1, 2}));
  EXPECT_EQ(ps.pps, (Vec{0x68, 3}));
  const auto none = extract_sps_pps(Vec{0, 0, 1, 0x65, 1, 2});
  EXPECT_FALSE(none.sps);
  EXPECT_FALSE(none.pps);
}

TEST(AnnexB, RemovesEmulationPrevention) {
  struct Case {
    Vec in, out;
  };
  const Case cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 3, 0}, {0, 3, 0}},
      {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}},
      {{0, 0, 0, 3}, {0, 0, 0}},
      {{5, 0, 0, 3}, {5, 0, 0}},
      {{0, 7, 0, 3, 3}, {0, 7, 0, 3, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(nal_payload_to_rbsp(c.in), c.out);
}

TEST(BitReader, ReadsBitsAndExpGolomb) {
  BitWriter w;
  w.bits(0b101, 3).ue(0).ue(1).ue(2).ue(3).ue(254).se(1).se(-1).se(2).se(-2).se(0).bits(0xDEADBEEF, 32);
  BitReader r(w.bytes());
  EXPECT_EQ(r.read_bits(0), 0u);
  EXPECT_EQ(r.read_bits(3), 5u);
  for (std::uint32_t want : {0u, 1u, 2u, 3u, 254u}) EXPECT_EQ(read_ue(r), want);
  for (std::int32_t want : {1, -1, 2, -2, 0}) EXPECT_EQ(r.read_se(), want);
  EXPECT_EQ(r.read_bits(32), 0xDEADBEEFu);
  EXPECT_EQ(r.read_bits(33), std::nullopt);
  while (r.bits_left() > 0) ASSERT_TRUE(r.read_bit());
  EXPECT_EQ(r.read_bit(), std::nullopt);
  EXPECT_EQ(r.read_u8(), std::nullopt);
}

TEST(BitReader, ExpGolombLimits) {
  {  // 31 leading zeros: the largest code there is.
    BitWriter w;
    w.bits(0, 31).bit(true).bits(0x7FFFFFFF, 31);
    BitReader r(w.bytes());
    EXPECT_EQ(read_ue(r), 0xFFFFFFFEu);
  }
  {  // 32 leading zeros fail.
    BitWriter w;
    w.bits(0, 32).bit(true).bits(0, 32);
    BitReader r(w.bytes());
    EXPECT_EQ(read_ue(r), std::nullopt);
  }
  {  // Data running out inside the code.
    const Vec bytes = {0x00, 0x01};
    BitReader r(bytes);
    EXPECT_EQ(read_ue(r), std::nullopt);
  }
}

struct SpsFields {
  unsigned profile = 77;
  unsigned chroma = 1;
  bool scaling_matrix = false;
  unsigned poc_type = 0;
  unsigned width_mbs = 120;
  unsigned height_units = 68;
  bool frame_mbs_only = true;
  bool crop = true;
  unsigned crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 4;
};

Vec make_sps(const SpsFields& f) {
  BitWriter w;
  w.bits(f.profile, 8).bits(0x40, 8).bits(40, 8).ue(0);
  const bool high = f.profile == 100 || f.profile == 244;
  if (high) {
    w.ue(f.chroma);
    if (f.chroma == 3) w.bit(false);
    w.ue(0).ue(0).bit(false).bit(f.scaling_matrix);
    if (f.scaling_matrix) {
      const unsigned lists = f.chroma == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        w.bit(true);
        const unsigned size = i < 6 ? 16 : 64;
        // deltas that walk the list through every value, ending with next = 0 halfway
        for (unsigned k = 0; k < size / 2; ++k) w.se(k + 1 == size / 2 ? -static_cast<int>(8 + k) : 1);
      }
    }
  }
  w.ue(0).ue(f.poc_type);
  if (f.poc_type == 0) w.ue(2);
  if (f.poc_type == 1) w.bit(false).se(-3).se(5).ue(3).se(1).se(-1).se(7);
  w.ue(1).bit(false).ue(f.width_mbs - 1).ue(f.height_units - 1).bit(f.frame_mbs_only);
  if (!f.frame_mbs_only) w.bit(false);
  w.bit(true).bit(f.crop);
  if (f.crop) w.ue(f.crop_left).ue(f.crop_right).ue(f.crop_top).ue(f.crop_bottom);
  w.bit(false).trailing();
  return tl_test::nal({0x67}, w.bytes());
}

TEST(Sps, PictureSizes) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    SpsFields f;
    Size want;
  };
  const Case cases[] = {
      {"1080p Main with a bottom crop of 4", {}, Size{{1920, 1080}}},
      {"no cropping", {.crop = false}, Size{{1920, 1088}}},
      {"High 4:4:4 with scaling lists", {.profile = 244, .chroma = 3, .scaling_matrix = true, .crop_bottom = 8},
       Size{{1920, 1080}}},
      {"High 4:2:0 with scaling lists, poc type 1",
       {.profile = 100, .scaling_matrix = true, .poc_type = 1}, Size{{1920, 1080}}},
      {"interlaced doubles the height and the crop unit",
       {.height_units = 34, .frame_mbs_only = false, .crop_bottom = 2}, Size{{1920, 1080}}},
      {"crop left and right in 2-pixel units", {.crop_left = 4, .crop_right = 4, .crop_bottom = 0}, Size{{1904, 1088}}},
      {"4:0:0 crops in whole pixels", {.profile = 100, .chroma = 0, .crop_bottom = 8}, Size{{1920, 1080}}},
      {"4:2:2 crops rows one by one", {.profile = 100, .chroma = 2, .crop_bottom = 8}, Size{{1920, 1080}}},
      {"crop as large as the picture", {.crop_left = 480, .crop_right = 480, .crop_bottom = 0}, std::nullopt},
      {"vertical crop as large as the picture", {.crop_top = 544, .crop_bottom = 0}, std::nullopt},
      {"chroma format above 3", {.profile = 100, .chroma = 4}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sps_dimensions(make_sps(c.f)), c.want) << c.name;
}

TEST(Sps, RejectsOtherUnitsAndShortData) {
  auto sps = make_sps({});
  ASSERT_TRUE(parse_sps_dimensions(sps));
  // Every prefix that cuts into the fields the size depends on gives nothing.
  for (std::size_t n = 0; n + 2 < sps.size(); ++n) {
    EXPECT_EQ(parse_sps_dimensions(std::span(sps).first(n)), std::nullopt) << n;
  }
  auto pps = sps;
  pps[0] = 0x68;
  EXPECT_EQ(parse_sps_dimensions(pps), std::nullopt);
}

}  // namespace
}  // namespace capture::annexb
