// The screenshot errand: one picture of the host's screen from a capture source of its own,
// scaled down by a whole factor to at most 1280 pixels on its long side, as a PNG.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture-engine/capture.hpp"

namespace core::errand {

inline constexpr std::uint32_t kLongSide = 1280;
inline constexpr std::chrono::seconds kShotDeadline{3};
inline constexpr std::chrono::milliseconds kFrameWait{300};

// What the grab is given; tests give a source of their own and a clock.
struct ShotSeams {
  // Opens the source; none when it cannot be opened.
  std::function<std::unique_ptr<capture::CaptureSource>()> open;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The screen as PNG bytes; empty when no picture could be taken. Blocks for at most about
// 3.3 s plus the source's start and stop.
[[nodiscard]] std::vector<std::uint8_t> screenshot(const ShotSeams& seams = {});

// Whether the frame's pixel rows count as black (every 7th pixel dark, or no whole pixel).
[[nodiscard]] bool is_black(std::span<const std::uint8_t> bgra);

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
// The smallest whole factor that brings the long side to at most 1280 (at least 1).
[[nodiscard]] std::uint32_t scale_factor(std::uint32_t width, std::uint32_t height);
// Tight BGRA rows scaled down by the box filter into opaque RGBA.
[[nodiscard]] Picture scale_down(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
// An 8-bit RGBA PNG; empty when the encoder fails.
[[nodiscard]] std::vector<std::uint8_t> encode_png(const Picture& p);

}  // namespace core::errand
