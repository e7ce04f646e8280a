// Sound payloads arrive from the peer: decodes arbitrary payloads and converts them for output,
// and packs arbitrary float device samples (NaN and infinities included) into packets.
// Input: [channels u8][output rate selector u8][payload bytes].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/sound/adpcm.hpp"
#include "core/sound/capture.hpp"

namespace audio = core::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t channels = data[0] % 5;
  const std::uint32_t rates[] = {8000, 11025, 44100, 48000, 96000, 192000};
  const std::uint32_t out_rate = rates[data[1] % 6];
  std::span<const std::uint8_t> payload(data + 2, size - 2);

  const auto pcm = audio::decode(payload, channels);
  const std::size_t c = channels == 0 ? 1 : channels;
  if (!pcm.empty()) {
    const std::size_t n = payload[0] | (payload[1] << 8);
    if (pcm.size() != c * n) std::abort();
  }
  const auto out = audio::convert(pcm, 48000, c, out_rate, 2);
  for (float v : out)
    if (!(v >= -1.0f && v <= 1.0f)) std::abort();

  // The same bytes as float samples of a stereo 96 kHz device.
  std::vector<float> device(payload.size() / sizeof(float));
  if (!device.empty()) std::memcpy(device.data(), payload.data(), device.size() * sizeof(float));
  audio::Packer packer(
      [](audio::Packet p) {
        if (audio::decode(p.data, p.channels).size() != 960u * p.channels) std::abort();
      },
      2, 96000);
  for (int i = 0; i < 4; ++i) packer.push<float>(device);
  return 0;
}
