// PNG in and out of 8-bit RGBA pictures, with libpng, bounded.
//
// Decoding takes any PNG (palette, grey, 16-bit, interlaced, with or without alpha) and gives
// RGBA rows without padding; a picture beyond the limits is refused from its header, before any
// pixel is inflated. Encoding writes RGBA at libpng's default compression and stops as soon as the
// output passes `max_bytes`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace base::png {

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
};

struct Limits {
  std::uint32_t max_side = 1'000'000;  // each side, as libpng's own default
  std::uint64_t max_pixels = std::numeric_limits<std::uint64_t>::max();
  std::size_t max_chunk = 8'000'000;  // the largest allocation for one chunk
};

// Nothing when the bytes are no PNG, are damaged or truncated, or the picture is beyond `limits`.
[[nodiscard]] std::optional<Image> decode(std::span<const std::uint8_t> bytes, const Limits& limits);
// Nothing when `rgba` is not width × height × 4 bytes, a side is 0, or the PNG would pass
// `max_bytes`.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace base::png
