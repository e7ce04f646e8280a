// The icon of a desktop shortcut: the program's rounded-square shape in a teal gradient, the
// remote program's picture (its light tile or frame taken off, cropped to what shows) scaled into
// the middle, and the shortcut badge at the lower right. With the PNG reading and writing it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace app::shortcut {

// RGBA, 8 bits per channel, straight alpha, rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  [[nodiscard]] static Picture blank(std::uint32_t w, std::uint32_t h) {
    return Picture{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
  }
  [[nodiscard]] std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t(y) * width + x) * 4; }
  [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (std::size_t(y) * width + x) * 4;
  }
};

inline constexpr std::uint32_t icon_side = 256;
// The largest picture side that is decoded: a larger picture would only cost memory and time
// before being scaled down to 154 pixels.
inline constexpr std::uint32_t max_picture_side = 4096;

// The finished 256×256 icon; `picture` is the program's picture, if any. Never fails.
[[nodiscard]] Picture icon(const std::optional<Picture>& picture);

// `picture` (at least 8×8) with its light-grey frame made transparent, when its sides show one:
// the frame-like pixels joined to the border by frame-like pixels become (0, 0, 0, 0).
void strip_frame(Picture& picture);

enum class Filter { Triangle, CatmullRom };
// `in` resampled to `w`×`h` (both at least 1) with `filter`, straight alpha channels alike.
[[nodiscard]] Picture resize(const Picture& in, std::uint32_t w, std::uint32_t h, Filter filter);

// A PNG read as RGBA; none for anything else, a damaged file or a side over `max_picture_side`.
[[nodiscard]] std::optional<Picture> decode_png(std::span<const std::uint8_t> bytes);
// `picture` as an RGBA PNG of 8 bits per channel; none when the encoder fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const Picture& picture);

}  // namespace app::shortcut
