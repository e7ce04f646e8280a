#include "app/shortcut/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/png.hpp"

namespace app::shortcut {

namespace {

constexpr std::array<float, 3> gradient_top{94, 234, 212};
constexpr std::array<float, 3> gradient_bottom{13, 148, 136};
constexpr float gradient_from = 7.68f;
constexpr float gradient_to = 248.32f;
constexpr float frame_inset = 0.12f;
constexpr std::array<float, 3> frame_samples{0.35f, 0.5f, 0.65f};
constexpr float target_side = 154.0096f;
constexpr float badge_centre = 202.24f;
constexpr float badge_radius = 38.4f;
constexpr float badge_square_half = 11.52f;
constexpr float badge_square_corner = 7.68f;
constexpr int content_alpha = 40;
// The largest allocation the PNG reader makes for one chunk.
constexpr std::size_t png_memory_limit = 512u * 1024 * 1024;

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// The alpha of the program's shape: a rounded square 5 pixels in from each edge with corners of
// 56 pixels radius, smoothed over about one pixel.
std::vector<std::uint8_t> shape_mask() {
  constexpr float centre = icon_side / 2.0f, half = centre - 5.0f, corner = 56.0f;
  std::vector<std::uint8_t> mask(std::size_t(icon_side) * icon_side);
  for (std::uint32_t y = 0; y < icon_side; ++y) {
    for (std::uint32_t x = 0; x < icon_side; ++x) {
      const float qx = std::abs(float(x) + 0.5f - centre) - (half - corner);
      const float qy = std::abs(float(y) + 0.5f - centre) - (half - corner);
      const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
      const float d = outside + std::min(std::max(qx, qy), 0.0f) - corner;
      mask[std::size_t(y) * icon_side + x] = to_byte((0.5f - d) * 255.0f + 0.5f);
    }
  }
  return mask;
}

Picture background() {
  static const std::vector<std::uint8_t> mask = shape_mask();
  Picture canvas = Picture::blank(icon_side, icon_side);
  for (std::uint32_t y = 0; y < icon_side; ++y) {
    const float t = std::clamp((float(y) + 0.5f - gradient_from) / (gradient_to - gradient_from), 0.0f, 1.0f);
    std::array<std::uint8_t, 3> row{};
    for (int c = 0; c < 3; ++c)
      row[std::size_t(c)] = to_byte(gradient_top[std::size_t(c)] + (gradient_bottom[std::size_t(c)] - gradient_top[std::size_t(c)]) * t);
    for (std::uint32_t x = 0; x < icon_side; ++x) {
      std::uint8_t* p = canvas.at(x, y);
      p[0] = row[0], p[1] = row[1], p[2] = row[2];
      p[3] = mask[std::size_t(y) * icon_side + x];
    }
  }
  return canvas;
}

// What the frame fill leaves of a pixel: untouched, or cleared to (0, 0, 0, 0).
constexpr std::uint8_t seen = 1, cleared = 2;

// The rectangle of columns and rows holding a pixel with alpha above 40, the pixels `mask` marks
// cleared (when there is a mask) made (0, 0, 0, 0); none when that is the whole picture unchanged.
// The whole picture when no pixel shows.
std::optional<Picture> crop(const Picture& in, const std::vector<std::uint8_t>& mask) {
  const auto gone = [&](std::size_t i) { return !mask.empty() && mask[i] == cleared; };
  std::uint32_t left = in.width, right = 0, top = in.height, bottom = 0;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::size_t row = std::size_t(y) * in.width;
    for (std::uint32_t x = 0; x < in.width; ++x) {
      if (in.rgba[(row + x) * 4 + 3] <= content_alpha || gone(row + x)) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  if (left > right) left = 0, right = in.width - 1, top = 0, bottom = in.height - 1;
  if (mask.empty() && left == 0 && top == 0 && right == in.width - 1 && bottom == in.height - 1) return std::nullopt;
  Picture out = Picture::blank(right - left + 1, bottom - top + 1);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.at(0, y), in.at(left, top + y), std::size_t(out.width) * 4);
    if (mask.empty()) continue;
    const std::size_t row = std::size_t(top + y) * in.width + left;
    for (std::uint32_t x = 0; x < out.width; ++x)
      if (gone(row + x)) std::memset(out.at(x, y), 0, 4);
  }
  return out;
}

// Source-over of `picture` onto `canvas` with its top-left corner at (x0, y0).
void composite(Picture& canvas, const Picture& picture, std::uint32_t x0, std::uint32_t y0) {
  for (std::uint32_t y = 0; y < picture.height && y0 + y < canvas.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width && x0 + x < canvas.width; ++x) {
      const std::uint8_t* p = picture.at(x, y);
      std::uint8_t* c = canvas.at(x0 + x, y0 + y);
      if (p[3] == 0) continue;
      if (p[3] == 255) {
        std::memcpy(c, p, 4);
        continue;
      }
      const float ap = float(p[3]) / 255.0f, ac = float(c[3]) / 255.0f;
      const float out = ac + ap - ac * ap;
      for (int k = 0; k < 3; ++k) c[k] = to_byte((float(p[k]) * ap + float(c[k]) * ac * (1.0f - ap)) / out);
      c[3] = to_byte(out * 255.0f);
    }
  }
}

void badge(Picture& canvas) {
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    for (std::uint32_t x = 0; x < canvas.width; ++x) {
      const float px = float(x) + 0.5f - badge_centre, py = float(y) + 0.5f - badge_centre;
      const float a = std::clamp(badge_radius - std::sqrt(px * px + py * py) + 0.5f, 0.0f, 1.0f);
      if (a == 0.0f) continue;
      const float ex = std::max(std::abs(px) - badge_square_half, 0.0f);
      const float ey = std::max(std::abs(py) - badge_square_half, 0.0f);
      const float sd = std::sqrt(ex * ex + ey * ey) - badge_square_corner;
      const float b = std::clamp(0.5f - sd, 0.0f, 1.0f);
      const std::array<float, 3> colour{255.0f - 242.0f * b, 255.0f - 107.0f * b, 255.0f - 119.0f * b};
      std::uint8_t* c = canvas.at(x, y);
      const float da = float(c[3]) / 255.0f;
      for (int k = 0; k < 3; ++k) c[k] = to_byte(a * colour[std::size_t(k)] + (1.0f - a) * da * float(c[k]));
      c[3] = to_byte(255.0f * (a + da * (1.0f - a)));
    }
  }
}

// ---- resampling ----

float triangle(float x) {
  x = std::abs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float catmull_rom(float x) {
  x = std::abs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// For each output position along one axis: the first input position and the weights from it.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

Taps taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  const float support = filter == Filter::Triangle ? 1.0f : 2.0f;
  const float ratio = float(in) / float(out);
  const float stretch = std::max(ratio, 1.0f);
  Taps t;
  t.first.resize(out);
  t.weights.resize(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const float centre = (float(i) + 0.5f) * ratio;
    const auto from = static_cast<std::int64_t>(std::floor(centre - support * stretch));
    const auto to = static_cast<std::int64_t>(std::ceil(centre + support * stretch));
    const auto lo = static_cast<std::uint32_t>(std::clamp<std::int64_t>(from, 0, in - 1));
    const auto hi = static_cast<std::uint32_t>(std::clamp<std::int64_t>(to, lo + 1, in));
    std::vector<float> w(hi - lo);
    float sum = 0;
    for (std::uint32_t k = lo; k < hi; ++k) {
      const float d = (float(k) + 0.5f - centre) / stretch;
      w[k - lo] = filter == Filter::Triangle ? triangle(d) : catmull_rom(d);
      sum += w[k - lo];
    }
    if (sum != 0.0f)
      for (float& v : w) v /= sum;
    t.first[i] = lo;
    t.weights[i] = std::move(w);
  }
  return t;
}

}  // namespace

Picture resize(const Picture& in, std::uint32_t w, std::uint32_t h, Filter filter) {
  if (in.width == w && in.height == h) return in;
  // Rows first, into floating point, then columns.
  const Taps down = taps(in.height, h, filter);
  std::vector<float> mid(std::size_t(in.width) * h * 4, 0.0f);
  for (std::uint32_t y = 0; y < h; ++y) {
    float* row = mid.data() + std::size_t(y) * in.width * 4;
    const auto& wy = down.weights[y];
    for (std::size_t k = 0; k < wy.size(); ++k) {
      const std::uint8_t* src = in.at(0, down.first[y] + std::uint32_t(k));
      const float weight = wy[k];
      for (std::size_t i = 0; i < std::size_t(in.width) * 4; ++i) row[i] += weight * float(src[i]);
    }
  }
  const Taps across = taps(in.width, w, filter);
  Picture out = Picture::blank(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const float* row = mid.data() + std::size_t(y) * in.width * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::array<float, 4> sum{};
      const auto& wx = across.weights[x];
      for (std::size_t k = 0; k < wx.size(); ++k) {
        const float* s = row + (std::size_t(across.first[x]) + k) * 4;
        for (int c = 0; c < 4; ++c) sum[std::size_t(c)] += wx[k] * s[c];
      }
      std::uint8_t* o = out.at(x, y);
      for (int c = 0; c < 4; ++c) o[c] = to_byte(std::round(sum[std::size_t(c)]));
    }
  }
  return out;
}

namespace {

// The frame fill of `picture` (at least 8×8) without changing it: a byte per pixel, `cleared` for
// the pixels the fill clears; empty when the picture has no frame.
std::vector<std::uint8_t> frame_mask(const Picture& picture) {
  const std::uint32_t w = picture.width, h = picture.height;
  // Positions go on the stack as 32-bit numbers (far beyond the pictures that are decoded).
  if (w < 8 || h < 8 || std::uint64_t(w) * h > UINT32_MAX) return {};
  const auto grey = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = picture.at(x, y);
    const int m = std::max({p[0], p[1], p[2]}), n = std::min({p[0], p[1], p[2]});
    return p[3] != 0 && m >= 170 && m <= 245 && m - n <= 12;
  };
  const auto inset = static_cast<std::uint32_t>(float(std::min(w, h)) * frame_inset);
  for (float f : frame_samples) {
    const auto x = static_cast<std::uint32_t>(float(w) * f), y = static_cast<std::uint32_t>(float(h) * f);
    if (!grey(x, inset) || !grey(x, h - 1 - inset) || !grey(inset, y) || !grey(w - 1 - inset, y)) return {};
  }
  // Flood fill from the border with a stack of its own: no recursion, whatever the size. A pixel
  // is marked when it is first pushed, so each is pushed and tested once; which pixels are
  // cleared does not depend on the order.
  std::vector<std::uint8_t> visited(std::size_t(w) * h, 0);
  std::vector<std::uint32_t> stack;
  stack.reserve(2 * (std::size_t(w) + h));
  const auto push = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = std::size_t(y) * w + x;
    if (visited[i]) return;
    visited[i] = seen;
    stack.push_back(static_cast<std::uint32_t>(i));
  };
  for (std::uint32_t x = 0; x < w; ++x) push(x, 0), push(x, h - 1);
  for (std::uint32_t y = 0; y < h; ++y) push(0, y), push(w - 1, y);
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    const std::uint32_t x = i % w, y = i / w;
    const std::uint8_t* p = picture.rgba.data() + std::size_t(i) * 4;
    const int m = std::max({p[0], p[1], p[2]}), n = std::min({p[0], p[1], p[2]});
    const bool frame_like = p[3] == 0 || (p[3] < 200 && m - n < 21) || (p[3] >= 200 && m - n < 13 && m >= 170 && m <= 245);
    if (!frame_like) continue;
    visited[i] = cleared;
    if (x > 0) push(x - 1, y);
    if (y > 0) push(x, y - 1);
    if (x + 1 < w) push(x + 1, y);
    if (y + 1 < h) push(x, y + 1);
  }
  return visited;
}

}  // namespace

void strip_frame(Picture& picture) {
  const auto mask = frame_mask(picture);
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == cleared) std::memset(picture.rgba.data() + i * 4, 0, 4);
}

Picture icon(const std::optional<Picture>& picture) {
  Picture canvas = background();
  if (picture && picture->width > 0 && picture->height > 0) {
    // The picture itself is only read: the fill's marks and the crop go into a copy of the part
    // that shows.
    std::optional<Picture> cut;
    if (picture->width >= 8 && picture->height >= 8) cut = crop(*picture, frame_mask(*picture));
    const Picture& p = cut ? *cut : *picture;
    const float s = target_side / float(std::max(p.width, p.height));
    const auto side = [s](std::uint32_t v) { return std::max<std::uint32_t>(1, std::uint32_t(std::lround(float(v) * s))); };
    const std::uint32_t w = side(p.width), h = side(p.height);
    const Picture scaled = resize(p, w, h, Filter::CatmullRom);
    composite(canvas, scaled, (icon_side - std::min(w, icon_side)) / 2, (icon_side - std::min(h, icon_side)) / 2);
  }
  badge(canvas);
  return canvas;
}

// ---- PNG ----

std::optional<Picture> decode_png(std::span<const std::uint8_t> bytes) {
  auto image = base::png::decode(bytes, {.max_side = max_picture_side, .max_chunk = png_memory_limit});
  if (!image) return std::nullopt;
  return Picture{image->width, image->height, std::move(image->rgba)};
}

std::optional<std::vector<std::uint8_t>> encode_png(const Picture& picture) {
  return base::png::encode(picture.width, picture.height, picture.rgba);
}

}  // namespace app::shortcut
