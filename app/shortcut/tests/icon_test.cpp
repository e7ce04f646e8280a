// The shortcut icon's pixels: the shape and badge, where and how large the program's picture
// lands, the light frames taken off (and those left alone), and pictures that are not used.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shortcut/icon.hpp"

namespace {

namespace sc = app::shortcut;
using Rgba = std::array<std::uint8_t, 4>;

sc::Picture filled(std::uint32_t w, std::uint32_t h, Rgba colour) {
  sc::Picture p = sc::Picture::blank(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) std::copy(colour.begin(), colour.end(), p.at(x, y));
  return p;
}

// `picture` with a band of `border` pixels of `colour` all round.
sc::Picture framed(std::uint32_t w, std::uint32_t h, std::uint32_t border, Rgba frame, Rgba centre) {
  sc::Picture p = filled(w, h, frame);
  for (std::uint32_t y = border; y < h - border; ++y)
    for (std::uint32_t x = border; x < w - border; ++x) std::copy(centre.begin(), centre.end(), p.at(x, y));
  return p;
}

Rgba pixel(const sc::Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* v = p.at(x, y);
  return {v[0], v[1], v[2], v[3]};
}

struct Box {
  std::uint32_t x, y, w, h;
  bool operator==(const Box&) const = default;
};

// The smallest rectangle holding every pixel of the icon close to `colour` (none: all zero).
Box box_of(const sc::Picture& p, Rgba colour) {
  std::uint32_t x0 = p.width, y0 = p.height, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const Rgba v = pixel(p, x, y);
      bool near = true;
      for (int c = 0; c < 4; ++c) near = near && std::abs(int(v[std::size_t(c)]) - int(colour[std::size_t(c)])) <= 8;
      if (!near) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  if (x0 > x1) return {0, 0, 0, 0};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

constexpr Rgba red{230, 20, 30, 255};
constexpr Rgba blue{20, 40, 220, 255};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.w << "x" << b.h << " at (" << b.x << "," << b.y << ")";
}

TEST(ShortcutIcon, WithoutAPictureTheShapeGradientAndBadge) {
  const auto plain = sc::icon(std::nullopt);
  ASSERT_EQ(plain.width, 256u);
  ASSERT_EQ(plain.height, 256u);
  EXPECT_EQ(pixel(plain, 0, 0)[3], 0);          // outside the rounded square
  EXPECT_EQ(pixel(plain, 8, 8)[3], 0);          // cut off by the corner
  EXPECT_EQ(pixel(plain, 128, 128), (Rgba{53, 190, 173, 255}));  // half way down the gradient
  EXPECT_EQ(pixel(plain, 128, 6), (Rgba{94, 234, 212, 255}));
  EXPECT_EQ(pixel(plain, 202, 202), (Rgba{13, 148, 136, 255}));  // the badge's teal square
  EXPECT_EQ(pixel(plain, 202, 172), (Rgba{255, 255, 255, 255}));  // its white disc
  // Along the disc's and the square's edges the colours mix.
  const Rgba disc_edge = pixel(plain, 202, 163), square_edge = pixel(plain, 202, 221);
  EXPECT_TRUE(disc_edge != pixel(plain, 202, 160) && disc_edge[0] < 255) << int(disc_edge[0]);
  EXPECT_TRUE(square_edge[0] > 13 && square_edge[0] < 255) << int(square_edge[0]);
  // A picture transparent everywhere changes nothing.
  EXPECT_EQ(sc::icon(sc::Picture::blank(8, 8)).rgba, plain.rgba);
}

TEST(ShortcutIcon, ThePictureIsScaledIntoTheMiddle) {
  const struct {
    sc::Picture picture;
    Box placed;
  } rows[] = {
      {filled(300, 150, red), {51, 89, 154, 77}},
      {filled(7, 100, red), {122, 51, 11, 154}},
      {filled(1, 1, red), {51, 51, 154, 154}},
      // A transparent margin is cropped away.
      {framed(120, 70, 10, {0, 0, 0, 0}, red), {51, 89, 154, 77}},
  };
  for (const auto& row : rows) EXPECT_EQ(box_of(sc::icon(row.picture), red), row.placed) << row.picture.width;
}

TEST(ShortcutIcon, ALightGreyFrameIsTakenOff) {
  const auto drawn = sc::icon(framed(100, 100, 20, {200, 200, 200, 255}, blue));
  EXPECT_EQ(box_of(drawn, blue), (Box{51, 51, 154, 154}));
  EXPECT_EQ(box_of(drawn, {200, 200, 200, 255}), (Box{0, 0, 0, 0}));
}

TEST(ShortcutIcon, OtherBordersStay) {
  // White is no frame grey: the whole picture is placed, its border with it.
  const auto white = sc::icon(framed(100, 100, 20, {255, 255, 255, 255}, blue));
  EXPECT_EQ(box_of(white, blue), (Box{82, 82, 92, 92}));
  EXPECT_EQ(pixel(white, 60, 60), (Rgba{255, 255, 255, 255}));
  // Grey at the top and bottom only: some samples are not grey, so nothing is filled.
  sc::Picture bands = filled(100, 100, blue);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 100; ++x)
      if (y < 20 || y >= 80) std::copy_n(Rgba{200, 200, 200, 255}.begin(), 4, bands.at(x, y));
  const auto banded = sc::icon(bands);
  EXPECT_EQ(pixel(banded, 128, 60), (Rgba{200, 200, 200, 255}));
}

TEST(ShortcutIcon, TheFillReachesOnlyWhatTheBorderJoins) {
  // A grey ring inside the picture's content stays; the frame outside it goes.
  sc::Picture p = framed(2000, 2000, 300, {200, 200, 200, 255}, blue);
  for (std::uint32_t y = 900; y < 1100; ++y)
    for (std::uint32_t x = 900; x < 1100; ++x) std::copy_n(std::array<std::uint8_t, 4>{200, 200, 200, 255}.begin(), 4, p.at(x, y));
  sc::strip_frame(p);
  EXPECT_EQ(pixel(p, 0, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(pixel(p, 299, 1000), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(pixel(p, 300, 1000), blue);
  EXPECT_EQ(pixel(p, 1000, 1000), (Rgba{200, 200, 200, 255}));
}

TEST(ShortcutIcon, TheFiltersBlendNeighboursAndKeepFlatColours) {
  sc::Picture step = sc::Picture::blank(2, 1);
  std::fill_n(step.at(1, 0), 4, 255);
  step.at(0, 0)[3] = 255;
  const auto ramp = sc::resize(step, 4, 1, sc::Filter::Triangle);
  EXPECT_EQ((std::array{ramp.at(0, 0)[0], ramp.at(1, 0)[0], ramp.at(2, 0)[0], ramp.at(3, 0)[0]}),
            (std::array<std::uint8_t, 4>{0, 64, 191, 255}));
  for (auto filter : {sc::Filter::Triangle, sc::Filter::CatmullRom}) {
    const auto flat = sc::resize(filled(37, 23, red), 154, 96, filter);
    EXPECT_EQ(flat.rgba, filled(154, 96, red).rgba);
    EXPECT_EQ(sc::resize(filled(300, 150, red), 154, 77, filter).rgba, filled(154, 77, red).rgba);
  }
}

// The big-endian CRC-32 of PNG chunks.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

TEST(ShortcutIcon, PicturesOtherThanASmallEnoughPngAreNotRead) {
  const auto png = sc::encode_png(filled(3, 2, red));
  ASSERT_TRUE(png);
  const auto back = sc::decode_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, filled(3, 2, red).rgba);
  // The same file claiming 20000×20000 pixels is refused from its header.
  std::vector<std::uint8_t> huge = *png;
  for (int i = 0; i < 4; ++i) huge[16 + std::size_t(i)] = huge[20 + std::size_t(i)] = std::uint8_t(20000u >> (24 - 8 * i));
  const std::uint32_t crc = crc32(huge.data() + 12, 17);
  for (int i = 0; i < 4; ++i) huge[29 + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
  EXPECT_FALSE(sc::decode_png(huge));
  // A JPEG, a cut-off file, nothing.
  const std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0};
  EXPECT_FALSE(sc::decode_png(jpeg));
  EXPECT_FALSE(sc::decode_png(std::span(*png).first(png->size() / 2)));
  EXPECT_FALSE(sc::decode_png({}));
}

}  // namespace
