#include <gtest/gtest.h>

#include <csetjmp>
#include <fstream>
#include <random>

#include <png.h>
#include <unistd.h>

#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/tests/clipboard_fake_board.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/special_files.hpp"

namespace {

using namespace clipboard_test;
using Bytes = std::vector<std::uint8_t>;

// Writes a PNG with libpng itself, in the colour types and depths the decoder must normalise.
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int colour = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  std::vector<png_color> palette = {};
  std::vector<png_byte> trns = {};
  Bytes samples = {};  // packed rows as libpng takes them
};

void append(png_structp png, png_bytep d, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), d, d + n);
}

Bytes write_png(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return {};
  }
  png_set_write_fn(png, &out, append, [](png_structp) {});
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
  png_write_info(png, info);
  const std::size_t row = png_get_rowbytes(png, info);
  std::vector<png_byte> zero(row);
  const int passes = s.interlace == PNG_INTERLACE_ADAM7 ? png_set_interlace_handling(png) : 1;
  for (int p = 0; p < passes; ++p)
    for (std::uint32_t y = 0; y < s.height; ++y)
      png_write_row(png, s.samples.empty() ? zero.data() : const_cast<png_bytep>(s.samples.data() + y * row));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct DecodeRow {
  const char* name;
  PngSpec spec;
  Bytes want;  // RGBA
};

TEST(DecodePng, NormalisesEveryColourType) {
  const DecodeRow rows[] = {
      {"grey 1x1", {.samples = {0x5a}}, {0x5a, 0x5a, 0x5a, 255}},
      {"grey 2-bit", {.width = 2, .depth = 2, .samples = {0b1101'0000}}, {255, 255, 255, 255, 85, 85, 85, 255}},
      {"grey and alpha", {.colour = PNG_COLOR_TYPE_GRAY_ALPHA, .samples = {9, 200}}, {9, 9, 9, 200}},
      {"16-bit RGB", {.colour = PNG_COLOR_TYPE_RGB, .depth = 16, .samples = {0x12, 0x34, 0xab, 0xcd, 0xff, 0x00}},
       {0x12, 0xab, 0xff, 255}},
      {"RGBA", {.colour = PNG_COLOR_TYPE_RGB_ALPHA, .samples = {1, 2, 3, 4}}, {1, 2, 3, 4}},
      {"palette with transparency",
       {.width = 2, .colour = PNG_COLOR_TYPE_PALETTE, .palette = {{10, 20, 30}, {40, 50, 60}}, .trns = {128},
        .samples = {0, 1}},
       {10, 20, 30, 128, 40, 50, 60, 255}},
      {"interlaced RGB",
       {.width = 3, .height = 2, .colour = PNG_COLOR_TYPE_RGB, .interlace = PNG_INTERLACE_ADAM7,
        .samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
       {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}},
  };
  for (const auto& r : rows) {
    auto got = cb::decode_png(write_png(r.spec));
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->width, r.spec.width) << r.name;
    EXPECT_EQ(got->height, r.spec.height) << r.name;
    EXPECT_EQ(got->pixels, r.want) << r.name;
  }
}

TEST(DecodePng, PixelLimitFromTheHeader) {
  auto at_limit = cb::decode_png(write_png({.width = 4096, .height = 4096}));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->pixels.size(), 4096u * 4096 * 4);

  // One column more: refused, whether the whole picture follows or only the header.
  Bytes over = write_png({.width = 4097, .height = 4096});
  EXPECT_FALSE(cb::decode_png(over));
  EXPECT_FALSE(cb::decode_png(Bytes(over.begin(), over.begin() + 33)));  // signature and IHDR
}

TEST(DecodePng, DamagedInputGivesNothing) {
  Bytes good = write_png({.width = 64, .height = 64, .colour = PNG_COLOR_TYPE_RGB});
  ASSERT_TRUE(cb::decode_png(good));
  const Bytes rows[] = {
      Bytes(good.begin(), good.end() - 40),  // truncated in the image data
      Bytes(good.begin(), good.begin() + 8),  // signature only
      Bytes{},
      Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'},
  };
  for (const auto& r : rows) EXPECT_FALSE(cb::decode_png(r)) << r.size();
}

TEST(EncodePng, RoundTripsAndRefusesMalformedPictures) {
  const auto pic = picture(17, 9);
  auto png = cb::encode_png(pic);
  ASSERT_TRUE(png);
  EXPECT_EQ(cb::decode_png(*png), pic);

  auto short_one = pic;
  short_one.pixels.pop_back();
  const cb::Rgba rows[] = {{0, 9, {}}, {17, 0, {}}, short_one, {4097, 4096, {}}};
  for (const auto& r : rows) EXPECT_FALSE(cb::encode_png(r)) << r.width << "x" << r.height;
}

TEST(EncodePng, PngOverEightMebibytesGivesNothing) {
  // Noise does not compress: 1600 x 1400 pixels make a PNG of about 9 MB, within the pixel limit.
  cb::Rgba noise{1600, 1400, Bytes(1600u * 1400 * 4)};
  std::mt19937 rng(26);
  for (auto& b : noise.pixels) b = std::uint8_t(rng());
  EXPECT_FALSE(cb::encode_png(noise));
  // A picture of the same size that compresses well encodes.
  EXPECT_TRUE(cb::encode_png(cb::Rgba{1600, 1400, Bytes(1600u * 1400 * 4, 0x80)}));
}

class ScanFiles : public tl_test::ScratchDir {
protected:
  std::filesystem::path file(const std::string& name, std::size_t size) {
    auto p = dir_ / name;
    std::ofstream(p) << std::string(size, 'x');
    return p;
  }
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::create_directory(dir_ / name);
    return dir_ / name;
  }
};

TEST_F(ScanFiles, StopsAtTheHundredAndFirstFile) {
  cb::Paths paths;
  for (int i = 0; i < 150; ++i) paths.push_back(file("f" + std::to_string(i), std::size_t(i)));
  paths.insert(paths.begin() + 120, folder("late"));
  paths.insert(paths.begin() + 3, folder("early"));
  const auto scan = cb::scan_files(paths);
  ASSERT_EQ(scan.files.size(), 100u);
  EXPECT_TRUE(scan.truncated);
  EXPECT_EQ(scan.dirs, 1u);  // the folder after the 101st file is not looked at
  EXPECT_EQ(scan.files[99].first, dir_ / "f99");
  EXPECT_EQ(scan.files[99].second, 99u);
}

TEST_F(ScanFiles, FoldersCountedLinksUnderTheirOwnPathMissingSkipped) {
  const auto target = file("target.bin", 1234);
  std::filesystem::create_symlink(target, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const auto scan = cb::scan_files({folder("a"), dir_ / "gone", dir_ / "link", dir_ / "pipe", folder("b")});
  const cb::FileScan want{{{dir_ / "link", 1234}}, 2, false};
  EXPECT_EQ(scan, want);
}

TEST_F(ScanFiles, OffersOnlyRegularFiles) {
  const tl_test::SpecialFiles special(dir_);
  const auto plain = file("plain.txt", 5);
  for (const auto& c : special.cases()) {
    const auto offer = special.within(std::chrono::seconds(20), [&] { return cb::build_offer(3, {c.path, plain}); });
    ASSERT_TRUE(offer) << c.kind << " held the scan";
    ASSERT_EQ(offer->files.size(), 1u) << c.kind;
    EXPECT_EQ(offer->files[0].path, plain.string()) << c.kind;
    EXPECT_EQ(offer->skipped_dirs, 0u) << c.kind;
  }
}

TEST_F(ScanFiles, OfferListsNamesAndLeavesOutNonUtf8Paths) {
  const auto good = file("a b.txt", 5);
  const auto bad = file("bad\xff.txt", 3);
  const auto offer = cb::build_offer(7, {good, folder("dir"), bad});
  EXPECT_EQ(offer.offer, 7u);
  ASSERT_EQ(offer.files.size(), 1u);
  EXPECT_EQ(offer.files[0].path, good.string());
  EXPECT_EQ(offer.files[0].name, "a b.txt");
  EXPECT_EQ(offer.files[0].size, 5u);
  EXPECT_EQ(offer.skipped_dirs, 1u);
  EXPECT_FALSE(offer.truncated);
}

}  // namespace
