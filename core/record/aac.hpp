// AAC for the sound track of recordings: 48 kHz stereo 16-bit PCM in, raw 1024-sample AAC
// frames (no ADTS headers) out, through whichever GStreamer AAC encoder is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::rec {

class AacEncode {
public:
  virtual ~AacEncode() = default;
  // Pushes interleaved stereo samples and returns the frames that are ready (possibly none).
  virtual std::vector<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> pcm) = 0;
  // Ends the input and returns every remaining frame.
  virtual std::vector<std::vector<std::uint8_t>> flush() = 0;
};

namespace aac {

// The encoder elements tried, in order.
inline constexpr std::string_view default_elements[] = {"fdkaacenc", "avenc_aac", "voaacenc", "faac"};

// The launch string for an element.
std::string launch_string(std::string_view element);

// Builds the encoder with the first installed element of `elements`; nothing when none can be
// built (the reason is logged).
std::unique_ptr<AacEncode> platform(std::span<const std::string_view> elements = default_elements);

}  // namespace aac
}  // namespace core::rec
