#include "app/sound/meter.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/shell/app.hpp"
#include "core/sound/adpcm.hpp"

namespace app::sound {

float packet_level(const core::audio::Packet& packet) {
  const auto samples = core::audio::decode(packet.data, packet.channels);
  int loudest = 0;
  for (const std::int16_t s : samples) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
  return static_cast<float>(loudest) / 32768.0f;
}

void MicMeter::push(const core::audio::Packet& packet) {
  auto p = peak_.lock();
  ++p->packets;
  const float level = packet_level(packet);
  if (level > p->peak) p->peak = level;  // a level that is not a number never wins
  if (p->packets > 4) {
    app_->emit(mic_level_event, p->peak);
    p->packets = 0;
    p->peak = 0.0f;
  }
}

}  // namespace app::sound
