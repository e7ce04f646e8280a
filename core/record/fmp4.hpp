// Fragmented-MP4 byte strings for recordings: one initialisation segment (ftyp + moov) and any
// number of fragments (moof + mdat). Writes no file; the stream recorder decides what goes in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace core::rec::fmp4 {

using Bytes = std::vector<std::uint8_t>;

struct H264Config {
  Bytes sps;  // NAL units with their header byte, no start code
  Bytes pps;
};
struct H265Config {
  Bytes hvcc;  // a complete hvcC record
};

struct VideoTrack {
  std::variant<H264Config, H265Config> config;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

struct SoundTrack {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
};

struct Sample {
  Bytes data;              // video: 4-byte length-prefixed NAL units; sound: one raw AAC frame
  std::uint32_t duration;  // in the track's timescale (ms for video, samples for sound)
  bool keyframe = false;   // video only
};

struct InitSegment {
  Bytes bytes;
  std::size_t mehd_offset;  // offset of mehd's 8-byte fragment_duration within `bytes`
};

InitSegment init_segment(const VideoTrack& video, const std::optional<SoundTrack>& sound);

Bytes fragment(std::uint32_t sequence, std::uint64_t video_decode_time, const std::vector<Sample>& video,
               std::uint64_t sound_decode_time, const std::vector<Sample>& sound);

// The two bytes of the AAC-LC AudioSpecificConfig for a rate and channel count.
std::array<std::uint8_t, 2> audio_specific_config(std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace core::rec::fmp4
