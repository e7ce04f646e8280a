#include "core/host/errand/screenshot.hpp"

#include <algorithm>
#include <future>

#include "base/asio.hpp"
#include "base/png.hpp"

namespace core::errand {

namespace {

std::unique_ptr<capture::CaptureSource> open_screen() {
  // A private runtime for this one grab.
  try {
    asio::io_context io;
    capture::CaptureOptions o;
    o.fps = 5;
    o.show_cursor = false;
    auto f = asio::co_spawn(io, capture::create_capture_inner(o), asio::use_future);
    io.run();
    auto r = f.get();
    if (!r) return nullptr;
    return std::move(*r);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

bool is_black(std::span<const std::uint8_t> bgra) {
  const std::size_t pixels = bgra.size() / 4;
  for (std::size_t i = 0; i < pixels; i += 7) {
    const auto* p = bgra.data() + i * 4;
    if (p[0] > 7 || p[1] > 7 || p[2] > 7) return false;
  }
  return true;
}

std::uint32_t scale_factor(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t side = std::max({width, height, 1u});
  return std::max(1u, (side + kLongSide - 1) / kLongSide);
}

Picture scale_down(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  const auto f = scale_factor(width, height);
  Picture out;
  out.width = std::max(1u, width / f);
  out.height = std::max(1u, height / f);
  out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint64_t sum[3]{};
      std::uint64_t n = 0;
      for (std::uint32_t dy = 0; dy < f; ++dy) {
        const std::uint64_t sy = static_cast<std::uint64_t>(y) * f + dy;
        if (sy >= height) break;
        for (std::uint32_t dx = 0; dx < f; ++dx) {
          const std::uint64_t sx = static_cast<std::uint64_t>(x) * f + dx;
          if (sx >= width) break;
          const std::size_t at = static_cast<std::size_t>(sy) * row + static_cast<std::size_t>(sx) * 4;
          if (at + 4 > bgra.size()) continue;
          sum[0] += bgra[at + 2];
          sum[1] += bgra[at + 1];
          sum[2] += bgra[at];
          ++n;
        }
      }
      auto* o = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(n ? sum[c] / n : 0);
      o[3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_png(const Picture& p) {
  return base::png::encode(p.width, p.height, p.rgba).value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> screenshot(const ShotSeams& seams) {
  auto now = seams.now ? seams.now : [] { return std::chrono::steady_clock::now(); };
  std::optional<capture::BgraFrame> picture;
  {
    auto source = seams.open ? seams.open() : open_screen();
    if (!source) return {};
    const auto deadline = now() + kShotDeadline;
    while (now() < deadline) {
      auto got = source->next_frame(kFrameWait);
      if (!got || !*got) continue;
      auto frame = std::move(**got);
      const bool black = is_black(frame.tight_data().bytes());
      picture = std::move(frame);
      if (!black) break;
    }
  }
  if (!picture) return {};
  auto tight = picture->tight_data();
  return encode_png(scale_down(tight.bytes(), picture->width, picture->height));
}

}  // namespace core::errand
