// Chimes: synthesised tones played on the speaker from a thread of their own, once, repeating
// until stopped, or as the dialling of a device ID followed by a repeating ring tone.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "core/sound/player.hpp"
#include "core/sound/tones.hpp"

namespace core::audio {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A running chime and the thread that plays it. Dropping it stops the chime and waits for the
// thread, which lets the sound fade and closes the output.
class Ringer {
public:
  Ringer() = default;
  Ringer(StopFlag flag, base::Thread thread) : flag_(std::move(flag)), thread_(std::move(thread)) {}
  Ringer(Ringer&&) noexcept = default;
  Ringer& operator=(Ringer&& o) noexcept {
    if (this != &o) {
      stop();
      flag_ = std::move(o.flag_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~Ringer() { stop(); }

private:
  void stop() {
    if (flag_) flag_->store(true);
    thread_.reset();  // a stop request also cuts the thread's waits short
  }
  StopFlag flag_;
  base::Thread thread_;
};

// Silence after each repetition of a repeating tone, in seconds.
float repeat_gap(Tone tone);
// The row and column frequencies of a dialled digit 0–9.
std::pair<float, float> dtmf(int digit);
// The dialling of `digits`: per digit a 90 ms two-frequency tone, 60 ms of silence after every
// character, then 400 ms of silence. Empty for empty text.
std::vector<float> dial_samples(std::string_view digits, std::uint32_t rate, std::size_t channels);

// Plays `tone` once, or repeatedly while `repeat` holds, until `stop` is set or the returned
// Ringer is dropped. Returns at once.
[[nodiscard]] Ringer play(Tone tone, StopFlag stop, bool repeat, float volume);
// Plays `tone` once to its end, unless the returned Ringer is dropped before.
[[nodiscard]] Ringer play_once(Tone tone, float volume);
// Dials the digits, then repeats the tone until the returned Ringer is dropped.
[[nodiscard]] Ringer dial(std::string_view digits, Tone tone, float volume);

// What one chime thread plays.
struct ChimeJob {
  std::string label;                  // for log lines: "Chime", "dial, Ringback", …
  Tone tone;
  std::optional<std::string> digits;  // set for dialling
  bool repeat = false;
  float volume = 1.0f;
  StopFlag stop;
};

// True once the queue is empty and the last frame has decayed below 0.01.
bool faded(const Playback& p);

// The chime thread's body: opens the output with `open`, plays, lets the sound fade, closes.
// A stop requested on `wake` sets the job's stop flag and cuts the thread's waits short.
void play_with(ChimeJob job, const Opener& open = &open_playback, std::stop_token wake = {});

}  // namespace core::audio
