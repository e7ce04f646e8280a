// Sound as it travels between host and viewer: one packet of 20 ms of ADPCM-coded PCM.
#pragma once

#include <cstdint>
#include <vector>

namespace core::audio {

// One sound packet: the payload of audio_adpcm's `encode_from`, with the rate and channel
// count the receiver needs to read and play it.
struct Packet {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const Packet&) const = default;
};

}  // namespace core::audio
