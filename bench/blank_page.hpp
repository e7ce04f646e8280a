// What the window benches serve: a blank page under the program's content policy, and assets
// packed as the build packs the pages (brotli at level 5).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

namespace bench {

inline constexpr std::string_view blank_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'\"></head>"
    "<body>bench</body></html>";

// `raw` packed as an embedded asset; none when brotli fails.
inline std::optional<std::vector<std::uint8_t>> packed_asset(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()));
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(), &n, out.data()))
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace bench
