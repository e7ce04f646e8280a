#include "capture-engine/scale.hpp"

#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace capture::scale {
namespace {

using Vec = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

BgraFrame filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px, std::size_t pad = 0) {
  BgraFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4 + pad;
  Vec bytes(f.stride * h, 0xEE);  // padding bytes must never reach the output
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) std::copy(px.begin(), px.end(), bytes.begin() + y * f.stride + x * 4);
  f.data = std::move(bytes);
  f.pts = 1234ms;
  return f;
}

TEST(Scale, SameSizeReturnsTheFrameItself) {
  auto f = filled(1920, 1080, {1, 2, 3, 4}, 16);
  const auto* before = f.data.data();
  auto r = scale_bgra(std::move(f), 1920, 1080);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stride, 7696u);
  EXPECT_EQ(r->data.data(), before);
  EXPECT_EQ(r->pts, 1234ms);
}

TEST(Scale, Failures) {
  auto zero = scale_bgra(filled(64, 64, {0, 0, 0, 255}), 0, 720);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "scale_bgra: zero target size");

  auto f = filled(64, 32, {0, 0, 0, 255});
  f.data = f.data.first(f.data.size() - f.stride);  // one row short
  auto shortf = scale_bgra(std::move(f), 32, 16);
  ASSERT_FALSE(shortf);
  EXPECT_TRUE(shortf.error().message().starts_with("scale_bgra: source image: ")) << shortf.error().message();
}

TEST(Scale, OutputIsTightAndKeepsPts) {
  auto r = scale_bgra(filled(2560, 1440, {10, 20, 30, 255}), 1280, 720);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 1280u);
  EXPECT_EQ(r->height, 720u);
  EXPECT_EQ(r->stride, 5120u);
  EXPECT_EQ(r->data.size(), 3686400u);
  EXPECT_EQ(r->pts, 1234ms);
}

TEST(Scale, FlatColourStaysFlat) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
    std::size_t pad;
    std::array<std::uint8_t, 4> px;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 0, {0x99, 0x66, 0x33, 0xFF}},
      {1920, 1080, 1280, 720, 32, {255, 255, 255, 255}},
      {100, 50, 333, 177, 4, {200, 100, 50, 0}},  // colour under zero alpha is kept as it is
      {1, 1, 5, 3, 0, {7, 8, 9, 10}},
      {7, 3, 1, 1, 0, {0, 128, 255, 64}},
      {3, 1000, 2, 10, 0, {1, 254, 0, 255}},
  };
  for (const auto& c : cases) {
    auto r = scale_bgra(filled(c.sw, c.sh, c.px, c.pad), c.dw, c.dh);
    ASSERT_TRUE(r) << c.sw << "x" << c.sh;
    ASSERT_EQ(r->data.size(), std::size_t{c.dw} * c.dh * 4);
    for (std::size_t i = 0; i < r->data.size(); ++i) {
      ASSERT_EQ(r->data[i], c.px[i % 4]) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " byte " << i;
    }
  }
}

TEST(Scale, EdgesKeepTheirColours) {
  // Left half blue, right half red, top row green: corners and borders stay pure away from the
  // seam, whatever the border handling of the window.
  const std::uint32_t w = 640, h = 360;
  auto f = filled(w, h, {255, 0, 0, 255});
  Vec bytes(f.data.begin(), f.data.end());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = w / 2; x < w; ++x) {
      bytes[y * f.stride + x * 4 + 0] = 0;
      bytes[y * f.stride + x * 4 + 2] = 255;
    }
  f.data = std::move(bytes);
  auto r = scale_bgra(std::move(f), 427, 241);
  ASSERT_TRUE(r);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = r->data.data() + y * r->stride + x * 4;
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<std::uint8_t, 4>;
  EXPECT_EQ(px(0, 0), (P{255, 0, 0, 255}));
  EXPECT_EQ(px(0, 240), (P{255, 0, 0, 255}));
  EXPECT_EQ(px(426, 0), (P{0, 0, 255, 255}));
  EXPECT_EQ(px(426, 240), (P{0, 0, 255, 255}));
  EXPECT_EQ(px(100, 120), (P{255, 0, 0, 255}));
  // At the seam Lanczos rings: the blue side overshoots and is clamped, the red rises.
  const auto seam = px(213, 120);
  EXPECT_GT(seam[0], 64);
  EXPECT_GT(seam[2], 64);
}

// Straight from the definition, in double precision, with the same window rules (cut at the
// picture's edges and renormalised) and the 8-bit rounding between the passes.
Vec reference(const Vec& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  auto lanczos = [](double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3) return 0.0;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
  };
  auto weights = [&](std::uint32_t in, std::uint32_t out, std::uint32_t i) {
    const double scale = double(in) / out, fs = std::max(scale, 1.0), support = 3 * fs;
    const double center = (i + 0.5) * scale;
    const long lo = std::max(0L, long(std::floor(center - support + 0.5)));
    const long hi = std::min(long(in), long(std::floor(center + support + 0.5)));
    std::vector<std::pair<long, double>> w;
    double sum = 0;
    for (long x = lo; x < hi; ++x) {
      w.emplace_back(x, lanczos((x + 0.5 - center) / fs));
      sum += w.back().second;
    }
    for (auto& e : w) e.second /= sum;
    return w;
  };
  auto to_u8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  Vec mid(std::size_t{sw} * dh * 4), out(std::size_t{dw} * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const auto w = weights(sh, dh, y);
    for (std::size_t j = 0; j < std::size_t{sw} * 4; ++j) {
      double s = 0;
      for (auto [r, c] : w) s += c * src[r * sw * 4 + j];
      mid[y * sw * 4 + j] = to_u8(s);
    }
  }
  for (std::uint32_t x = 0; x < dw; ++x) {
    const auto w = weights(sw, dw, x);
    for (std::uint32_t y = 0; y < dh; ++y)
      for (int ch = 0; ch < 4; ++ch) {
        double s = 0;
        for (auto [p, c] : w) s += c * mid[(y * sw + p) * 4 + ch];
        out[(y * dw + x) * 4 + ch] = to_u8(s);
      }
  }
  return out;
}

TEST(Scale, MatchesTheFilterDefinition) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {{256, 144, 192, 108}, {160, 90, 331, 187}, {97, 61, 13, 7}, {50, 40, 51, 39}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    BgraFrame f;
    f.width = c.sw;
    f.height = c.sh;
    f.stride = c.sw * 4;
    Vec bytes(f.stride * c.sh);
    // Smooth shapes with some noise, different in each channel.
    for (std::uint32_t y = 0; y < c.sh; ++y)
      for (std::uint32_t x = 0; x < c.sw; ++x)
        for (int ch = 0; ch < 4; ++ch)
          bytes[(y * c.sw + x) * 4 + ch] = static_cast<std::uint8_t>(
              std::clamp(128 + 100 * std::sin(0.05 * (ch + 1) * x + 0.07 * y) + int(rng() % 41) - 20, 0.0, 255.0));
    const Vec want = reference(bytes, c.sw, c.sh, c.dw, c.dh);
    f.data = std::move(bytes);
    auto r = scale_bgra(std::move(f), c.dw, c.dh);
    ASSERT_TRUE(r);
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(r->data[i]) - int(want[i])));
    EXPECT_LE(worst, 2) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(Scale, EveryKernelGivesTheSameBytes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // Widths that leave tails after whole vectors; shrinking and enlarging; one-pixel sides.
  const Case cases[] = {{2560, 1440, 1920, 1080}, {333, 97, 101, 211}, {7, 5, 33, 3}, {1, 9, 3, 1}, {61, 1, 2, 2}};
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    Vec src(std::size_t{c.sw} * c.sh * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    Vec want(std::size_t{c.dw} * c.dh * 4);
    ASSERT_TRUE(resize_lanczos3(src.data(), c.sw, c.sh, want.data(), c.dw, c.dh, Kernel::portable));
    for (const auto k : {Kernel::sse2, Kernel::avx2, Kernel::best}) {
      if (!kernel_available(k)) continue;
      Vec got(want.size());
      ASSERT_TRUE(resize_lanczos3(src.data(), c.sw, c.sh, got.data(), c.dw, c.dh, k));
      EXPECT_EQ(got, want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " kernel " << int(k);
    }
  }
}

}  // namespace
}  // namespace capture::scale
