#include "app/sound/commands.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "app/program/commands_settings.hpp"
#include "app/tray/exit.hpp"
#include "app/shell/app.hpp"
#include "app/sound/meter.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/host/handle.hpp"
#include "core/sound/chime.hpp"
#include "core/sound/device.hpp"
#include "core/sound/tones.hpp"

namespace app::sound {

SoundLayer& sound_layer() {
  static SoundLayer layer;
  return layer;
}

void voice_to_host(AppState& state, const std::optional<std::string>& device) {
  const bool wanted = *state.host_voice.lock();
  if (!wanted) return;
  auto host = state.host.lock();
  if (*host) (*host)->handle().shared->voice.set(core::host::VoiceSetting{true, device});
}

}  // namespace app::sound

namespace app {

using dispatch::Answer;
using dispatch::Args;

std::optional<std::string> mic_device(AppState& state) { return state.settings.lock()->mic_device; }

namespace {

// The state, or the error that ends the call.

Answer saved_answer(AppState& state) {
  if (auto saved = save_settings(state); !saved) return base::fail(saved.error().message());
  return nullptr;
}

// An empty device name stands for none: the system's default device.
std::optional<std::string> chosen_device(std::optional<std::string> name) {
  if (name && name->empty()) return std::nullopt;
  return name;
}

float tone_gain(std::uint8_t volume) { return static_cast<float>(std::min<unsigned>(volume, 100)) / 100.0f; }

base::Task<Answer> list_devices(bool inputs) {
  auto& layer = sound::sound_layer();
  auto list = inputs ? layer.input_devices : layer.output_devices;
  auto work = base::try_blocking({}, std::move(list), inputs ? "listing the microphones" : "listing the speakers");
  auto names = co_await std::move(work);
  co_return nlohmann::ordered_json(names.value_or(std::vector<std::string>{}));
}

base::Task<Answer> audio_inputs(Args) { return list_devices(true); }
base::Task<Answer> audio_outputs(Args) { return list_devices(false); }

// Stops the running test and, for `on`, starts a new one on the chosen microphone; the new
// capture stays only if no stop or newer start came in while it opened.
base::Task<base::Status> run_mic_test(shell::Application& app, std::shared_ptr<AppState> state, bool on) {
  const auto generation = stop_mic_test(*state);
  if (!on) co_return base::Status{};
  auto device = mic_device(*state);
  auto meter = std::make_shared<sound::MicMeter>(app);
  auto start = sound::sound_layer().start_capture;
  auto opening = base::on_blocking(
      state->blocking(), [start = std::move(start), device = std::move(device), meter]() mutable {
        return start(core::audio::Source::microphone(std::move(device)),
                     [meter](core::audio::Packet packet) { meter->push(packet); });
      },
      "microphone test");
  std::optional<base::Result<core::audio::Capture>> started;
  std::string failure;
  try {
    auto result = co_await std::move(opening);
    started.emplace(std::move(result));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!started) co_return base::fail(std::move(failure));
  if (!*started) {
    base::log::info("[app] microphone test: {}", started->error().message());
    co_return base::fail("mic_failed");
  }
  // Captures put aside here stop after the lock: dropping one waits for its thread.
  std::optional<core::audio::Capture> dropped;
  {
    auto test = state->mic_test.lock();
    if (state->mic_test_generation.load() == generation) {
      if (*test) dropped.emplace(std::move(**test));
      test->emplace(std::move(**started));
    } else {
      dropped.emplace(std::move(**started));
    }
  }
  co_return base::Status{};
}

base::Task<Answer> mic_test(Args a) {
  auto& app = a.handle();
  TL_CO_TAKE(state, a.state());
  TL_CO_TAKE(on, a.get<bool>("on"));
  auto running = run_mic_test(app, std::move(state), on);
  auto result = co_await std::move(running);
  if (!result) co_return base::fail(result.error().message());
  co_return nullptr;
}

// A viewer session's microphone that is on moves to `device`: off (which waits for its
// capture), then on again.
void move_viewer_mic(AppState& state, const std::optional<std::string>& device) {
  bool moved = false;
  {
    auto viewer = state.viewer.lock();
    if (*viewer && (*viewer)->mic_on()) {
      (*viewer)->set_mic(false);
      (*viewer)->set_mic(true, device);
      moved = true;
    }
  }
  if (moved) state.session_counts.lock()->get()->microphone.store(true);
}

base::Task<Answer> set_mic_device(Args a) {
  auto& app = a.handle();
  TL_CO_TAKE(state, a.state());
  TL_CO_TAKE(named, a.optional<std::string>("device"));
  const auto device = chosen_device(std::move(named));
  state->settings.lock()->mic_device = device;
  if (auto saved = save_settings(*state); !saved) co_return base::fail(saved.error().message());

  auto moving = base::on_blocking(state->blocking(), [state, device] { move_viewer_mic(*state, device); }, "moving the viewer's microphone");
  try {
    co_await std::move(moving);
  } catch (const std::exception&) {
    // Logged by the pool; the host and the test still follow the new choice.
  }
  sound::voice_to_host(*state, device);
  const bool testing = state->mic_test.lock()->has_value();
  if (testing) {
    auto restart = run_mic_test(app, state, true);
    auto restarted = co_await std::move(restart);
    if (!restarted) co_return base::fail(restarted.error().message());
  }
  co_return nullptr;
}

Answer set_speaker_device(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(named, a.optional<std::string>("device"));
  auto device = chosen_device(std::move(named));
  state->settings.lock()->speaker_device = device;
  if (auto saved = save_settings(*state); !saved) return base::fail(saved.error().message());
  core::audio::set_output_device(std::move(device));
  return nullptr;
}

// The switches `set_sound` names, by the pages' names.
bool Settings::* sound_switch(std::string_view which) {
  struct Switch {
    std::string_view name;
    bool Settings::* field;
  };
  static constexpr Switch switches[] = {{"dialTones", &Settings::dial_tones},
                                        {"callSounds", &Settings::call_sounds},
                                        {"ringOnRequest", &Settings::ring_on_request},
                                        {"sessionSounds", &Settings::session_sounds}};
  for (const auto& s : switches)
    if (s.name == which) return s.field;
  return nullptr;
}

Answer set_sound(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(which, a.get<std::string>("which"));
  TL_TAKE(enabled, a.get<bool>("enabled"));
  const auto field = sound_switch(which);
  if (!field) return base::fail(base::Error::format("unknown sound {}", which));
  (*state->settings.lock()).*field = enabled;
  return saved_answer(*state);
}

Answer set_tone(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(which, a.get<std::string>("which"));
  TL_TAKE(tone, a.get<std::string>("tone"));
  if (!core::audio::Tone::from_name(tone)) return base::fail(base::Error::format("unknown tone {}", tone));
  std::string Settings::* field = which == "incoming"   ? &Settings::incoming_tone
                                  : which == "outgoing" ? &Settings::outgoing_tone
                                                        : nullptr;
  if (!field) return base::fail(base::Error::format("unknown sound {}", which));
  (*state->settings.lock()).*field = std::move(tone);
  return saved_answer(*state);
}

Answer set_sound_volume(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(volume, a.get<std::uint8_t>("volume"));
  state->settings.lock()->sound_volume = std::min<std::uint8_t>(volume, 100);
  return saved_answer(*state);
}

Answer preview_tone(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(name, a.optional<std::string>("tone"));
  TL_TAKE(volume, a.get<std::uint8_t>("volume"));
  std::optional<core::audio::Ringer> started;
  if (name) {
    if (const auto tone = core::audio::Tone::any_from_name(*name))
      started.emplace(state->audio.play(*tone, std::make_shared<std::atomic<bool>>(false), false, tone_gain(volume)));
  }
  // The previous preview stops once out of the lock: dropping it waits for its thread.
  std::optional<core::audio::Ringer> previous;
  {
    auto preview = state->tone_preview.lock();
    previous = std::exchange(*preview, std::nullopt);
    if (started) preview->emplace(std::move(*started));
  }
  return nullptr;
}

constexpr dispatch::Command rows[] = {
    dispatch::async("audio_inputs", audio_inputs),
    dispatch::async("audio_outputs", audio_outputs),
    dispatch::sync("set_speaker_device", set_speaker_device),
    dispatch::async("set_mic_device", set_mic_device),
    dispatch::async("mic_test", mic_test),
    dispatch::sync("set_sound", set_sound),
    dispatch::sync("set_tone", set_tone),
    dispatch::sync("set_sound_volume", set_sound_volume),
    dispatch::sync("preview_tone", preview_tone),
};

}  // namespace

std::span<const dispatch::Command> sound_commands() { return rows; }

}  // namespace app
