// The sounds of the viewer's connection attempts, in the one tone slot `AppState.busy_tone`: the
// dial tone while an attempt connects, the busy tone after it failed. A sound belongs to the
// attempt that started it; a newer attempt, a cancel, hiding to the tray and shut-down silence
// it, and a sound that starts too late for a cancelled attempt is stopped at once.
//
// "busy tone lock" is always the innermost lock; the starter runs while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "app/program/app_state.hpp"
#include "core/sound/chime.hpp"

namespace app {

// Starts a sound and returns its ringer.
using ToneStarter = std::function<core::audio::Ringer()>;

// Installs the sound of `starter` for attempt `n` unless `n` is no longer the current attempt or
// has been cancelled (before or while the sound starts: it is then stopped at once).
void start_busy(AppState& state, std::uint64_t n, const ToneStarter& starter);
// Stops the sound in the slot if it belongs to attempt `m` or an earlier one.
void stop_busy(AppState& state, std::uint64_t m);

// The tone and volume of the program's tones: the incoming request's tone by its setting, or
// the viewer's outgoing one; a name that is no tone gives the chime (the 56k modem for the
// viewer). The volume is min(setting, 100) / 100.
[[nodiscard]] std::pair<core::audio::Tone, float> sound_choice(AppState& state, bool incoming);
// Plays `tone` once when session sounds are on.
void session_sound(AppState& state, core::audio::Tone tone);

}  // namespace app
