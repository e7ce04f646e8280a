// The level meter of the settings page's microphone test: fed every captured 20 ms packet on the
// capture thread, it tells the pages the loudest level of every five packets (100 ms of sound)
// as the event "mic-level", a number from 0 to 1.
#pragma once

#include <cstdint>

#include "base/guarded.hpp"
#include "core/sound/audio.hpp"

namespace app::shell {
class Application;
}

namespace app::sound {

inline constexpr const char* mic_level_event = "mic-level";

// The loudest sample of a packet as a share of full scale: a sample of -32768 gives exactly 1;
// a packet that decodes to nothing gives 0.
[[nodiscard]] float packet_level(const core::audio::Packet& packet);

class MicMeter {
public:
  explicit MicMeter(shell::Application& app) : app_(&app) {}
  MicMeter(const MicMeter&) = delete;
  MicMeter& operator=(const MicMeter&) = delete;

  // One captured packet; every fifth one sends the peak since the last report and starts over.
  void push(const core::audio::Packet& packet);

private:
  struct Peak {
    std::uint32_t packets = 0;
    float peak = 0.0f;
  };
  shell::Application* app_;
  base::Guarded<Peak> peak_{"peak"};
};

}  // namespace app::sound
