// The sound payload codec (IMA ADPCM, self-contained packets) and the sample converter that
// brings decoded sound to an output device's rate and channel count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::audio {

// Step indexes of channels 0 and 1, carried by the encoder from one payload to the next.
using StepState = std::array<std::int32_t, 2>;

// Encodes interleaved samples of `channels` channels (0 counts as 1, more than 2 keep the
// first two) into one self-contained payload; updates `state` for the next payload.
std::vector<std::uint8_t> encode_from(std::span<const std::int16_t> samples, std::size_t channels,
                                      StepState& state);

// Decodes a payload read with `channels` channels (0 counts as 1) into interleaved samples;
// empty when the payload cannot be read.
std::vector<std::int16_t> decode(std::span<const std::uint8_t> data, std::size_t channels);

// Turns interleaved 16-bit samples into interleaved floats in -1 … 1 at the output rate and
// channel count (linear interpolation; mono feeds the first two output channels).
std::vector<float> convert(std::span<const std::int16_t> samples, std::uint32_t in_rate,
                           std::size_t in_channels, std::uint32_t out_rate, std::size_t out_channels);

}  // namespace core::audio
