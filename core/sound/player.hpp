// The jitter-buffered sound player and the playback output that feeds the speaker.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/sound/audio.hpp"
#include "core/sound/alsa.hpp"

namespace core::audio {

using Duration = std::chrono::nanoseconds;
using Instant = base::Clock::Mono;

// State shared by the pushing side, the device callback and chime threads.
struct Playback {
  std::deque<float> queue;             // interleaved samples at the output rate and channels
  std::vector<float> last_frame;       // last frame handed to the device
  Duration callback_period{};          // estimate of the time between device callbacks
  Duration output_latency{};           // device delay plus the latest buffer's length
  std::optional<Instant> last_push;
  std::optional<Instant> heard_until;  // when the latest device buffer will have been played
  std::optional<Instant> last_callback;
  std::size_t channels = 0;
  std::size_t fade_in_left = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;  // a chime's stop flag
  std::uint32_t rate = 0;
  float volume = 1.0f;
  std::uint32_t target_ms = 60;
  float jitter_ms = 0.0f;
  std::uint32_t sync_delay_ms = 0;
  bool refilling = true;
  const base::Clock* clock = &base::Clock::real();

  Playback(std::uint32_t rate_hz, std::size_t channel_count, const base::Clock* c = &base::Clock::real())
      : last_frame(channel_count, 0.0f), channels(channel_count), rate(rate_hz), clock(c) {}

  // Follows the time between device callbacks; never above one second.
  void note_callback(Instant now, Duration buffer);

  [[nodiscard]] std::size_t ch() const { return std::max<std::size_t>(channels, 1); }
  [[nodiscard]] std::size_t fpm() const { return std::max<std::size_t>(rate / 1000, 1); }
  [[nodiscard]] std::size_t queued_frames() const { return queue.size() / ch(); }
  // How deep the queue is kept: the jitter target and the sync delay. After an underrun
  // nothing plays until the queue is this deep again.
  [[nodiscard]] std::size_t depth_ms() const { return std::size_t{target_ms} + sync_delay_ms; }
};

using PlaybackLock = base::Guarded<Playback>;
using SharedPlayback = std::shared_ptr<PlaybackLock>;

SharedPlayback make_playback(std::uint32_t rate, std::size_t channels, const base::Clock* clock = &base::Clock::real());

// An opened output: the playing stream and its shared state.
using OpenedOutput = std::pair<AnyStream, SharedPlayback>;
using Opener = std::function<base::Result<OpenedOutput>()>;

// Opens the chosen speaker (falling back to the default output) in its default configuration.
base::Result<OpenedOutput> open_playback();
base::Result<OpenedOutput> open_voice_playback();

// Output sample values, one overload per device format; x is already in -1 … 1.
namespace sample_out {
template <typename S>
S from_float(float x);
}

// Drains the queue into one device buffer: volume, fade-in after a refill, decay on underrun.
template <typename S>
void fill(PlaybackLock& playback, std::span<S> out, Duration delay);

class Player {
public:
  static base::Result<Player> start();
  static base::Result<Player> start_voice();
  // Opens with `open` on a thread "tessaline-audio-out", waiting at most 5 s (and then for
  // the opening to end: nothing the opener uses is touched after this returns).
  static base::Result<Player> start_with(Opener open);

  // Dropping the player stops its output thread and waits for it to close the stream.
  Player(Player&&) noexcept = default;
  Player& operator=(Player&&) noexcept = default;
  ~Player() = default;

  // Decodes and queues one packet; its length in whole milliseconds, or none when rejected.
  std::optional<std::uint32_t> push_inner(const Packet& packet);
  // Pushes a packet captured at `stamp`; returns the capture time of the sound heard now.
  std::optional<std::uint32_t> push_stamped(const Packet& packet, std::uint32_t stamp);
  void set_volume(float volume);
  void set_sync_delay(std::uint32_t ms);

  [[nodiscard]] const SharedPlayback& playback() const { return playback_; }
  [[nodiscard]] std::size_t channels() const { return channels_; }
  [[nodiscard]] std::uint32_t rate() const { return rate_; }

private:
  Player(SharedPlayback pb, std::size_t channels, std::uint32_t rate, base::Thread thread)
      : playback_(std::move(pb)), channels_(channels), rate_(rate), thread_(std::move(thread)) {}

  SharedPlayback playback_;
  std::size_t channels_;
  std::uint32_t rate_;
  // Last: it goes first, while what it plays into is still there.
  base::Thread thread_;
};

}  // namespace core::audio
