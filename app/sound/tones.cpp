#include "app/sound/tones.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace app {

void start_busy(AppState& state, std::uint64_t n, const ToneStarter& starter) {
  // Ringers stopped here are dropped after the lock: dropping one waits for its thread.
  std::optional<core::audio::Ringer> stopped;
  std::optional<core::audio::Ringer> replaced;
  {
    auto slot = state.busy_tone.lock();
    if (state.connect_attempt.load() != n || state.attempt_cancelled(n)) return;
    auto ringer = starter();
    if (state.connect_attempt.load() != n || state.attempt_cancelled(n)) {
      stopped.emplace(std::move(ringer));
    } else {
      if (slot->ringer) replaced.emplace(std::move(*slot->ringer));
      slot->attempt = n;
      slot->ringer.emplace(std::move(ringer));
    }
  }
}

void stop_busy(AppState& state, std::uint64_t m) {
  std::optional<core::audio::Ringer> stopped;
  {
    auto slot = state.busy_tone.lock();
    if (slot->ringer && slot->attempt <= m) {
      stopped.emplace(std::move(*slot->ringer));
      slot->ringer.reset();
    }
  }
}

std::pair<core::audio::Tone, float> sound_choice(AppState& state, bool incoming) {
  auto s = state.settings.lock();
  const auto& name = incoming ? s->incoming_tone : s->outgoing_tone;
  const auto fallback = incoming ? core::audio::Tone::Chime : core::audio::Tone::Modem56k;
  const auto tone = core::audio::Tone::from_name(name).value_or(fallback);
  const float volume = static_cast<float>(std::min<unsigned>(s->sound_volume, 100)) / 100.0f;
  return {tone, volume};
}

void session_sound(AppState& state, core::audio::Tone tone) {
  if (!state.settings.lock()->session_sounds) return;
  const auto [chosen, volume] = sound_choice(state, false);
  (void)chosen;
  std::optional<core::audio::Ringer> played(state.audio.play(tone, std::make_shared<std::atomic<bool>>(false), false, volume));
  // Played once to its end on its own thread; kept until the next one replaces it.
  std::swap(*state.session_tone.lock(), played);
}

}  // namespace app
