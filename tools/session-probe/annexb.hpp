// An H.264 access unit as the viewer's page gets it (4-byte big-endian lengths, parameter sets in
// the decoder configuration) turned back into Annex-B, the form ffmpeg reads from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace session_probe {

// Appends `frame` to `out` in Annex-B; a keyframe gets the SPS and PPS of the
// AVCDecoderConfigurationRecord `record` in front.
inline void append_annexb(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> record,
                          std::span<const std::uint8_t> frame, bool key) {
  static constexpr std::uint8_t start[] = {0, 0, 0, 1};
  auto put = [&](std::span<const std::uint8_t> nal) {
    out.insert(out.end(), std::begin(start), std::end(start));
    out.insert(out.end(), nal.begin(), nal.end());
  };
  if (key && record.size() >= 11) {
    const std::size_t n = (std::size_t{record[6]} << 8) | record[7];
    if (record.size() >= 11 + n) {
      const std::size_t p = (std::size_t{record[9 + n]} << 8) | record[10 + n];
      if (record.size() >= 11 + n + p) {
        put(record.subspan(8, n));
        put(record.subspan(11 + n, p));
      }
    }
  }
  std::size_t i = 0;
  while (i + 4 <= frame.size()) {
    const std::size_t len = (std::size_t{frame[i]} << 24) | (std::size_t{frame[i + 1]} << 16) |
                            (std::size_t{frame[i + 2]} << 8) | frame[i + 3];
    i += 4;
    if (len > frame.size() - i) break;
    put(frame.subspan(i, len));
    i += len;
  }
}

}  // namespace session_probe
