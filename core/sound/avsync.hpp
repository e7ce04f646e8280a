// Keeps the host's sound and pictures in step on the viewer: compares the capture time of the
// sound being heard with that of the picture being shown and decides which of the two to hold.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace core::audio {

class AvSync {
public:
  using Instant = base::Clock::Mono;

  AvSync() = default;

  // Reports the capture stamp of the sound now leaving the speaker; returns the sound hold in
  // milliseconds (the player's sync delay).
  std::uint32_t sound_heard(std::uint32_t heard, Instant now);
  // Reports the capture stamp of the picture just shown; returns the picture hold.
  std::uint32_t video_shown(std::uint32_t stamp, Instant now);

  // The current hold: positive holds the sound back, negative the pictures.
  [[nodiscard]] std::int32_t hold_ms();

private:
  struct State {
    std::optional<float> avg_offset;
    std::optional<Instant> last_adjust;
    std::optional<Instant> last_log;
    std::uint32_t picture_stamp = 0;
    std::optional<Instant> picture_shown;
    std::int32_t hold_ms = 0;
  };
  base::Guarded<State> state_{"avsync"};
};

}  // namespace core::audio
