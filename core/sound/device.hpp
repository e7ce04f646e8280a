// Choosing sound devices by name: microphones, the monitor input that carries the system's
// sound, the lists for the settings page, and the speaker chosen for all later playback.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "core/sound/alsa.hpp"

namespace core::audio {

// The chosen speaker (none: the system's default output), behind the "output lock".
extern base::Guarded<std::optional<std::string>> OUTPUT_DEVICE;
// Increased after every change of OUTPUT_DEVICE; players opened under an older value are stale.
extern std::atomic<std::uint64_t> OUTPUT_GENERATION;

// Text in double quotes with escapes, as names appear in log lines.
std::string quoted(std::string_view text);

std::optional<std::string> device_name(const Device& device);
bool device_matches(const Device& device, std::string_view wanted);

// The capture device for a microphone setting: the named one, else the default input.
std::optional<Device> input_device(const Host& host, const std::optional<std::string>& name);
// The first capture device whose names or description mention "monitor" (any letter case).
std::optional<Device> monitor_device(const Host& host);

// Display names for the settings page, in the layer's order, without repeats.
std::vector<std::string> input_devices();
std::vector<std::string> output_devices();

void set_output_device(std::optional<std::string> name);

}  // namespace core::audio
