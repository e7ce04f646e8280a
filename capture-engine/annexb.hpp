// H.264 bitstream helpers.
//
// Encoded video comes in two forms: Annex-B byte streams, where every NAL unit follows a start
// code (00 00 01 or 00 00 00 01), and length-prefixed samples, where every NAL unit follows its
// length as a 4-byte big-endian number (what MP4 samples and decoder configurations use).
// This module converts between them, finds the parameter sets of an access unit and reads the
// picture size from an H.264 sequence parameter set. Its bit reader and Exp-Golomb decoding
// serve the H.265 helpers (hevc.hpp) as well.
//
// None of these functions fails with an error: malformed input yields fewer starts, no
// parameter sets or no answer. They never read outside the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace capture::annexb {

using Bytes = std::span<const std::uint8_t>;

// One start code found in a buffer.
struct NalStart {
  std::size_t offset = 0;     // offset of the start code's first byte
  std::size_t code_len = 0;   // 3 or 4
  std::uint8_t nal_type = 0;  // low five bits of the header byte after the start code
  friend bool operator==(const NalStart&, const NalStart&) = default;
};

// Every start code in `bytes`, in order. A buffer shorter than 4 bytes has none; a start code is
// only recognised where at least 4 bytes remain from its first byte and at least one byte
// follows it (a start code in the last three bytes is not a start). 00 00 00 01 is preferred
// over 00 00 01.
[[nodiscard]] std::vector<NalStart> collect_nal_starts(Bytes bytes);

// The first start code at or after `from`, by the same rules: what collect_nal_starts finds next
// when its scan stands at `from` (a 00 before `from` does not make a 4-byte code). Walking from 0,
// and after each start from its offset plus code_len, gives exactly collect_nal_starts's list.
[[nodiscard]] std::optional<NalStart> next_nal_start(Bytes bytes, std::size_t from);

// The bytes of the NAL unit that follows starts[i]: from just after its start code to the next
// start's offset (or the end). Zero bytes before the next start code stay part of the unit.
[[nodiscard]] Bytes nal_unit(Bytes bytes, const std::vector<NalStart>& starts, std::size_t i);

// Calls fn(start, unit) for each start in order, with the unit as nal_unit gives it, in one pass
// and without building the list; stops early when fn returns false.
template <typename Fn>
void for_each_nal_unit(Bytes bytes, Fn&& fn) {
  auto cur = next_nal_start(bytes, 0);
  while (cur) {
    const std::size_t begin = cur->offset + cur->code_len;
    const auto next = next_nal_start(bytes, begin);
    const std::size_t end = next ? next->offset : bytes.size();
    if (!fn(*cur, bytes.subspan(begin, end - begin))) return;
    cur = next;
  }
}

// The access unit rewritten as NAL units each preceded by its 4-byte big-endian length, leaving
// out empty units and those whose type is in `drop` (a recorder drops 7, 8 and 9: SPS, PPS and
// access-unit delimiter).
[[nodiscard]] std::vector<std::uint8_t> annexb_to_avcc(Bytes bytes, std::span<const std::uint8_t> drop);
inline std::vector<std::uint8_t> annexb_to_avcc(Bytes bytes, std::initializer_list<std::uint8_t> drop) {
  return annexb_to_avcc(bytes, std::span<const std::uint8_t>(drop.begin(), drop.size()));
}

// The first non-empty SPS (type 7) and the first non-empty PPS (type 8) of an access unit, each
// with its header byte and without start code; later ones are ignored.
struct SpsPps {
  std::optional<std::vector<std::uint8_t>> sps;
  std::optional<std::vector<std::uint8_t>> pps;
};
[[nodiscard]] SpsPps extract_sps_pps(Bytes bytes);

// Removes emulation-prevention bytes: a 03 that follows at least two zero bytes is dropped.
[[nodiscard]] std::vector<std::uint8_t> nal_payload_to_rbsp(Bytes bytes);

// Reads bits most significant first from a borrowed byte slice. Every read returns nothing once
// the data runs out (the position is then unspecified).
class BitReader {
public:
  explicit BitReader(Bytes data) : data_(data) {}

  std::optional<bool> read_bit();
  // n bits (n <= 32) as an unsigned value; n = 0 gives 0. n > 32 gives nothing.
  std::optional<std::uint32_t> read_bits(unsigned n);
  std::optional<std::uint8_t> read_u8();
  // Signed Exp-Golomb: k odd gives (k + 1) / 2, k even gives -k / 2.
  std::optional<std::int32_t> read_se();
  // Skips n bits; false when fewer remain.
  bool skip_bits(std::uint64_t n);

  [[nodiscard]] std::uint64_t position() const { return pos_; }
  [[nodiscard]] std::uint64_t bits_left() const { return data_.size() * 8 - pos_; }

private:
  Bytes data_;
  std::uint64_t pos_ = 0;
};

// Unsigned Exp-Golomb: with n leading zero bits before the first one bit, n more bits b give
// 2^n - 1 + b. 32 or more leading zeros give nothing.
std::optional<std::uint32_t> read_ue(BitReader& r);

// Skips one scaling list of `size` entries (16 or 64) of an SPS or PPS; false when the data
// runs out.
bool skip_scaling_list(BitReader& r, unsigned size);

// Picture size (width, height) in pixels after cropping, read from an H.264 SPS NAL unit given
// with its header byte and without start code. Nothing for a unit that is not an SPS, is cut
// short, or whose crop is as large as the picture.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_sps_dimensions(Bytes sps);

}  // namespace capture::annexb
