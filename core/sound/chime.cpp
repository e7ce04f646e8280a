#include "core/sound/chime.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/thread.hpp"

namespace core::audio {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

float repeat_gap(Tone tone) {
  switch (tone) {
    case Tone::Chime: return 0.8f;
    case Tone::Ringback: return 2.5f;
    case Tone::Classic: return 2.0f;
    case Tone::Soft: return 1.2f;
    case Tone::Melody: return 0.6f;
    case Tone::Digital: return 1.0f;
    case Tone::Bell: return 2.0f;
    case Tone::Modem56k: return 1.0f;
    case Tone::Connected:
    case Tone::Disconnected:
    case Tone::Shutter:
    case Tone::Busy: return 0.0f;
  }
  return 0.0f;
}

std::pair<float, float> dtmf(int digit) {
  static constexpr std::array<float, 4> rows{697.0f, 770.0f, 852.0f, 941.0f};
  static constexpr std::array<float, 3> cols{1209.0f, 1336.0f, 1477.0f};
  const int k = digit == 0 ? 10 : digit - 1;
  return {rows[static_cast<std::size_t>(k / 3)], cols[static_cast<std::size_t>(k % 3)]};
}

std::vector<float> dial_samples(std::string_view digits, std::uint32_t rate, std::size_t channels) {
  std::vector<float> out;
  if (digits.empty()) return out;
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const auto gap = static_cast<std::size_t>(std::floor(0.06 * rate)) * ch;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      const auto [row, col] = dtmf(c - '0');
      const std::array<float, 2> f{row, col};
      const std::array<std::pair<float, float>, 1> burst{{{0.0f, 0.09f}}};
      const auto tone = beeps(rate, channels, f, burst, 0.11f);
      out.insert(out.end(), tone.begin(), tone.end());
    }
    out.insert(out.end(), gap, 0.0f);
  }
  out.insert(out.end(), static_cast<std::size_t>(std::floor(0.4 * rate)) * ch, 0.0f);
  return out;
}

namespace {

bool flag_set(const StopFlag& f) { return f->load(); }

// Queues the samples for immediate play and waits `period` seconds, polling the flag; true
// when the period passed with the flag clear.
bool push_and_wait(PlaybackLock& pb, const std::vector<float>& samples, double period, const StopFlag& stop,
                   const std::stop_token& wake) {
  {
    auto lock = pb.lock();
    lock->queue.insert(lock->queue.end(), samples.begin(), samples.end());
    lock->refilling = false;
  }
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(period));
  for (;;) {
    if (SteadyClock::now() >= deadline) return !flag_set(stop);
    if (flag_set(stop) || wake.stop_requested()) return false;
    sleep_unless_stopped(wake, 50ms);
  }
}

// Polls every 2 ms until `done` holds, giving up when the device seems stalled.
template <typename Cond>
void wait_output(PlaybackLock& pb, Cond done, SteadyClock::time_point start) {
  for (;;) {
    {
      auto lock = pb.lock();
      if (done(*lock)) return;
      const auto now = SteadyClock::now();
      if (lock->last_callback) {
        const auto limit = std::max<Duration>(3 * lock->callback_period, 100ms);
        if (now - *lock->last_callback > limit) return;
      } else if (now - start > 1s) {
        return;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
}

bool drained(const Playback& p) { return p.queue.empty(); }

Ringer spawn(ChimeJob job) {
  StopFlag flag = job.stop;
  try {
    // Shared, not moved in: the thread body must be copyable.
    auto shared = std::make_shared<ChimeJob>(std::move(job));
    return Ringer(std::move(flag), base::Thread("tessaline-chime", [shared](std::stop_token wake) {
                    play_with(std::move(*shared), &open_playback, std::move(wake));
                  }));
  } catch (const std::system_error& e) {
    base::log::info("[audio] chime thread: {}", e.code().message());
    return Ringer();
  }
}

}  // namespace

bool faded(const Playback& p) {
  return p.queue.empty() && std::all_of(p.last_frame.begin(), p.last_frame.end(), [](float v) { return std::abs(v) < 0.01f; });
}

void play_with(ChimeJob job, const Opener& open, std::stop_token wake) {
  // A stop request is a stop: the device callback then drops what is queued and fades out.
  std::stop_callback stop_on_request(wake, [flag = job.stop] { flag->store(true); });
  auto opened = open();
  if (!opened) {
    base::log::info("[audio] {}: {}", job.label, opened.error());
    return;
  }
  auto& [stream, shared] = *opened;
  PlaybackLock& pb = *shared;
  const auto start = SteadyClock::now();
  std::uint32_t rate;
  std::size_t channels;
  {
    auto lock = pb.lock();
    lock->stop_flag = job.stop;
    rate = lock->rate;
    channels = lock->channels;
  }
  if (flag_set(job.stop)) {
    close_stream(std::move(stream));
    return;
  }

  const float volume = std::isnan(job.volume) ? 0.0f : std::clamp(job.volume, 0.0f, 1.0f);
  auto tone = job.tone.samples(rate, channels);
  for (auto& v : tone) v *= volume;
  std::vector<float> dialling;
  if (job.digits) {
    dialling = dial_samples(*job.digits, rate, channels);
    for (auto& v : dialling) v *= volume;
  }
  const double per_second = static_cast<double>(std::max<std::size_t>(channels, 1)) * std::max<std::uint32_t>(rate, 1);
  const double tone_len = static_cast<double>(tone.size()) / per_second;

  {
    auto lock = pb.lock();
    lock->queue.insert(lock->queue.end(), static_cast<std::size_t>(std::floor(0.08 * rate)) * channels, 0.0f);
  }

  auto repeat_tone = [&] {
    const double period = tone_len + repeat_gap(job.tone);
    while (push_and_wait(pb, tone, period, job.stop, wake)) {
    }
  };
  if (job.digits) {
    bool go_on = true;
    if (!dialling.empty()) go_on = push_and_wait(pb, dialling, static_cast<double>(dialling.size()) / per_second, job.stop, wake);
    if (go_on) repeat_tone();
  } else if (job.repeat) {
    repeat_tone();
  } else {
    push_and_wait(pb, tone, tone_len + 0.2, job.stop, wake);
  }

  if (!flag_set(job.stop)) wait_output(pb, drained, start);
  {
    auto lock = pb.lock();
    lock->queue.clear();
    lock->refilling = true;
  }
  wait_output(pb, faded, start);
  std::optional<Instant> heard_until;
  {
    auto lock = pb.lock();
    heard_until = lock->heard_until;
  }
  if (heard_until) {
    const auto until = std::min(*heard_until, SteadyClock::now() + 5s);
    sleep_until_stopped(wake, until);
  }
  close_stream(std::move(stream));
}

Ringer play(Tone tone, StopFlag stop, bool repeat, float volume) {
  return spawn(ChimeJob{std::string(tone.debug()), tone, std::nullopt, repeat, volume, std::move(stop)});
}

Ringer play_once(Tone tone, float volume) { return play(tone, std::make_shared<std::atomic<bool>>(false), false, volume); }

Ringer dial(std::string_view digits, Tone tone, float volume) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return spawn(ChimeJob{fmt::format("dial, {}", tone.debug()), tone, std::string(digits), true, volume, std::move(flag)});
}

}  // namespace core::audio
