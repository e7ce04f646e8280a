// The settings pages' sound commands: the device lists, the speaker and the microphone, the four
// sound switches, the ring tones and the volume of all tones, the tone preview and the live
// microphone test; and `mic_device`, the microphone the program's captures use.
//
// Each command takes one lock of the state at a time and releases it before it saves, plays or
// calls another part. Device lists, capture starts and the viewer's microphone switch run on the
// runtime's blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "base/error.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/device.hpp"

namespace app::sound {

// What the commands ask of the sound layer on the blocking pool: the device lists and the start
// of a capture. Process-wide; tests replace a member and put the default back.
struct SoundLayer {
  std::function<std::vector<std::string>()> input_devices = [] { return core::audio::input_devices(); };
  std::function<std::vector<std::string>()> output_devices = [] { return core::audio::output_devices(); };
  std::function<base::Result<core::audio::Capture>(core::audio::Source, core::audio::PacketSink)> start_capture =
      [](core::audio::Source source, core::audio::PacketSink sink) {
        return core::audio::Capture::start(std::move(source), std::move(sink));
      };
};
SoundLayer& sound_layer();

// Tells a running host the microphone it is to use, when the host's microphone is wanted.
void voice_to_host(AppState& state, const std::optional<std::string>& device);

}  // namespace app::sound

namespace app {

// The chosen microphone (none: the default input).
[[nodiscard]] std::optional<std::string> mic_device(AppState& state);

// The rows of the sound commands.
[[nodiscard]] std::span<const dispatch::Command> sound_commands();

}  // namespace app
