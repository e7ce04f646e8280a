// An access unit as the viewer's page gets it (4-byte big-endian lengths, parameter sets in the
// decoder configuration record) turned back into Annex-B, the form ffmpeg reads from a file.
// H.264 records are AVCDecoderConfigurationRecords; H.265 ones ("hvc1…", "hev1…")
// HEVCDecoderConfigurationRecords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace session_probe {

// The parameter sets a decoder configuration record holds, in its order; nothing from a record
// that is cut short.
inline std::vector<std::span<const std::uint8_t>> parameter_sets(std::span<const std::uint8_t> record, bool hevc) {
  std::vector<std::span<const std::uint8_t>> sets;
  auto u16 = [&](std::size_t at) { return (std::size_t{record[at]} << 8) | record[at + 1]; };
  if (!hevc) {  // version, profile, compatibility, level, length size, SPS count, SPS, PPS count, PPS
    if (record.size() < 11) return {};
    const std::size_t n = u16(6);
    if (record.size() < 11 + n) return {};
    const std::size_t p = u16(9 + n);
    if (record.size() < 11 + n + p) return {};
    return {record.subspan(8, n), record.subspan(11 + n, p)};
  }
  // 22 bytes of profile, tier, level and format fields, then the arrays: type, count, and each
  // set with its 16-bit length.
  if (record.size() < 23) return {};
  std::size_t at = 23;
  for (std::size_t array = 0; array < record[22]; ++array) {
    if (record.size() - at < 3) return {};
    const std::size_t count = u16(at + 1);
    at += 3;
    for (std::size_t i = 0; i < count; ++i) {
      if (record.size() - at < 2) return {};
      const std::size_t len = u16(at);
      at += 2;
      if (record.size() - at < len) return {};
      sets.push_back(record.subspan(at, len));
      at += len;
    }
  }
  return sets;
}

// Appends `frame` to `out` in Annex-B; a keyframe gets the parameter sets of `record` in front.
// `codec` is the configuration's codec string.
inline void append_annexb(std::vector<std::uint8_t>& out, std::string_view codec, std::span<const std::uint8_t> record,
                          std::span<const std::uint8_t> frame, bool key) {
  static constexpr std::uint8_t start[] = {0, 0, 0, 1};
  auto put = [&](std::span<const std::uint8_t> nal) {
    out.insert(out.end(), std::begin(start), std::end(start));
    out.insert(out.end(), nal.begin(), nal.end());
  };
  if (key) {
    const bool hevc = codec.starts_with("hvc1") || codec.starts_with("hev1");
    for (auto set : parameter_sets(record, hevc)) put(set);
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
