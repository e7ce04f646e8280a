// H.265 bitstream helpers: the H.265 counterparts of annexb.hpp.
//
// Splits Annex-B access units into NAL units, picks out the parameter sets (VPS 32, SPS 33,
// PPS 34), converts to 4-byte length-prefixed samples, puts the parameter sets in front of
// random-access pictures (IRAP, types 16 to 23) that lack them, reads the sequence parameter
// set and builds the decoder configuration record `hvcC` (ISO/IEC 14496-15) that MP4 files and
// decoders need.
//
// Nothing here fails with an error: bad input yields fewer units or no answer.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "capture-engine/annexb.hpp"

namespace capture::hevc {

using annexb::Bytes;

inline constexpr std::uint8_t kVps = 32;
inline constexpr std::uint8_t kSps = 33;
inline constexpr std::uint8_t kPps = 34;
inline constexpr std::uint8_t kAud = 35;

// A NAL unit inside a borrowed buffer: its type ((first header byte >> 1) & 0x3F) and its bytes
// from the first header byte to the end of the unit, trailing zero bytes removed.
struct NalUnit {
  std::uint8_t type = 0;
  Bytes bytes;
};

// The NAL units of an Annex-B buffer, in order. Start codes are found exactly as
// annexb::collect_nal_starts finds them; a unit shorter than 2 bytes (after its trailing zeros
// are removed) is left out. The units borrow from `bytes`.
[[nodiscard]] std::vector<NalUnit> nal_units(Bytes bytes);

// True for the random-access picture types 16 to 23.
constexpr bool is_irap(std::uint8_t type) { return type >= 16 && type <= 23; }

// The first VPS, SPS and PPS of an access unit, each copied with its header bytes.
struct ParameterSets {
  std::optional<std::vector<std::uint8_t>> vps;
  std::optional<std::vector<std::uint8_t>> sps;
  std::optional<std::vector<std::uint8_t>> pps;
};
[[nodiscard]] ParameterSets extract_parameter_sets(Bytes bytes);

// Each unit whose type is not in `drop` as a 4-byte big-endian length followed by the unit.
// A recorder drops 32, 33, 34 and 35.
[[nodiscard]] std::vector<std::uint8_t> annexb_to_length_prefixed(Bytes bytes, std::span<const std::uint8_t> drop);
inline std::vector<std::uint8_t> annexb_to_length_prefixed(Bytes bytes, std::initializer_list<std::uint8_t> drop) {
  return annexb_to_length_prefixed(bytes, std::span<const std::uint8_t>(drop.begin(), drop.size()));
}

// When the access unit holds an IRAP picture but no SPS, returns a new buffer with each of
// `parameter_sets` (in order, normally VPS, SPS and PPS) after 00 00 00 01, followed by the whole
// access unit unchanged. Otherwise returns the access unit unchanged.
[[nodiscard]] std::vector<std::uint8_t> ensure_parameter_sets_on_irap(std::vector<std::uint8_t> au,
                                                                      std::span<const Bytes> parameter_sets);

// What parse_sps reads from a sequence parameter set.
struct HevcSps {
  std::uint32_t width = 0;   // pic_width_in_luma_samples minus the conformance window
  std::uint32_t height = 0;  // pic_height_in_luma_samples minus the conformance window
  // general_profile_space/tier/profile_idc byte, 4 compatibility-flag bytes, 6 constraint
  // bytes and general_level_idc, exactly as they stand in the SPS.
  std::array<std::uint8_t, 12> general_profile_tier_level{};
  std::uint8_t temporal_layers = 0;  // sps_max_sub_layers_minus1 + 1
  std::uint8_t chroma_format_idc = 0;
  std::uint8_t bit_depth_luma_minus8 = 0;
  std::uint8_t bit_depth_chroma_minus8 = 0;
  bool temporal_id_nesting = false;
  friend bool operator==(const HevcSps&, const HevcSps&) = default;
};

// Reads an SPS NAL unit given with its two header bytes and without start code. Nothing when it
// is not an SPS, is cut short, or its conformance window is larger than the picture.
[[nodiscard]] std::optional<HevcSps> parse_sps(Bytes sps);

// The `hvcC` record for the three parameter sets (each a NAL unit with its header): version 1,
// the SPS's general profile/tier/level, chroma format and bit depths, temporal layers and
// nesting, length size 4, and one array per set in the order VPS, SPS, PPS. Nothing when the
// SPS does not parse or a set is longer than 65,535 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> build_hvcc(Bytes vps, Bytes sps, Bytes pps);

}  // namespace capture::hevc
