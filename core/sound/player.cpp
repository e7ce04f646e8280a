#include "core/sound/player.hpp"

#include "base/log.hpp"
#include "core/sound/adpcm.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/device.hpp"
#include "core/sound/thread.hpp"

namespace core::audio {

void Playback::note_callback(Instant now, Duration buffer) {
  Duration since{};
  if (last_callback && now > *last_callback) since = now - *last_callback;
  const Duration half = since / 2;
  const Duration decayed = callback_period > half ? callback_period - half : Duration{};
  callback_period = std::min<Duration>(std::max(decayed, buffer), std::chrono::seconds(1));
  last_callback = now;
}

SharedPlayback make_playback(std::uint32_t rate, std::size_t channels, const base::Clock* clock) {
  return std::make_shared<PlaybackLock>("playback", rate, channels, clock);
}

namespace sample_out {

namespace {
template <typename I>
I saturate(double v) {
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
}  // namespace

template <>
float from_float<float>(float x) { return x; }
template <>
double from_float<double>(float x) { return static_cast<double>(x); }
template <>
std::int8_t from_float<std::int8_t>(float x) { return saturate<std::int8_t>(double{x} * 128.0); }
template <>
std::uint8_t from_float<std::uint8_t>(float x) {
  return static_cast<std::uint8_t>(from_float<std::int8_t>(x) + 128);
}
template <>
std::int16_t from_float<std::int16_t>(float x) { return saturate<std::int16_t>(double{x} * 32768.0); }
template <>
std::uint16_t from_float<std::uint16_t>(float x) {
  return static_cast<std::uint16_t>(from_float<std::int16_t>(x) + 32768);
}
template <>
Int24 from_float<Int24>(float x) {
  // Full scale (1.0) would need 2^23, one past the 24-bit range: it saturates like the others.
  const double v = std::trunc(double{x} * 8388608.0);
  return Int24{static_cast<std::int32_t>(std::clamp(v, -8388608.0, 8388607.0))};
}
template <>
std::int32_t from_float<std::int32_t>(float x) { return saturate<std::int32_t>(double{x} * 2147483648.0); }

}  // namespace sample_out

template <typename S>
void fill(PlaybackLock& playback, std::span<S> out, Duration delay) {
  auto pb = playback.lock();
  const std::size_t ch = pb->ch();
  const std::uint64_t rate = std::max<std::uint32_t>(pb->rate, 1);
  const std::uint64_t frames = out.size() / ch;
  const Duration buffer_len = std::chrono::microseconds(frames * 1'000'000 / rate);

  const Instant now = pb->clock->now();
  pb->heard_until = now + delay + buffer_len;
  pb->output_latency = delay + buffer_len;
  pb->note_callback(now, buffer_len);

  const std::size_t fade = std::max<std::size_t>(rate * 5 / 1000, 1);
  const float decay = std::exp(-4.6f / static_cast<float>(fade));

  if (pb->stop_flag && pb->stop_flag->load()) {
    pb->queue.clear();
    pb->refilling = true;
  }
  const std::size_t fpm = std::max<std::size_t>(rate / 1000, 1);
  if (pb->refilling && pb->queue.size() >= pb->depth_ms() * ch * fpm) {
    pb->refilling = false;
    pb->fade_in_left = fade;
  }

  const float volume = pb->volume;
  auto write = [&](std::size_t at, float v) {
    out[at] = sample_out::from_float<S>(std::clamp(v * volume, -1.0f, 1.0f));
  };
  const std::size_t lf = pb->last_frame.size();
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t n = std::min(out.size() - pos, ch);
    const std::size_t live = std::min(n, lf);
    if (!pb->refilling && pb->queue.size() >= n) {
      float gain = 1.0f;
      if (pb->fade_in_left > 0) {
        --pb->fade_in_left;
        gain = 1.0f - static_cast<float>(pb->fade_in_left) / static_cast<float>(fade);
      }
      for (std::size_t i = 0; i < live; ++i) {
        float v = 0.0f;
        if (!pb->queue.empty()) {
          v = pb->queue.front();
          pb->queue.pop_front();
        }
        v *= gain;
        pb->last_frame[i] = v;
        write(pos + i, v);
      }
    } else {
      pb->refilling = true;
      for (std::size_t i = 0; i < live; ++i) {
        pb->last_frame[i] *= decay;
        write(pos + i, pb->last_frame[i]);
      }
    }
    for (std::size_t i = live; i < n; ++i) out[pos + i] = sample_out::from_float<S>(0.0f);
    pos += n;
  }
}

template void fill<float>(PlaybackLock&, std::span<float>, Duration);
template void fill<double>(PlaybackLock&, std::span<double>, Duration);
template void fill<std::int8_t>(PlaybackLock&, std::span<std::int8_t>, Duration);
template void fill<std::uint8_t>(PlaybackLock&, std::span<std::uint8_t>, Duration);
template void fill<std::int16_t>(PlaybackLock&, std::span<std::int16_t>, Duration);
template void fill<std::uint16_t>(PlaybackLock&, std::span<std::uint16_t>, Duration);
template void fill<Int24>(PlaybackLock&, std::span<Int24>, Duration);
template void fill<std::int32_t>(PlaybackLock&, std::span<std::int32_t>, Duration);

namespace {

template <typename S>
base::Result<AnyStream> build_output(const Device& device, const StreamConfig& config, SharedPlayback pb) {
  return build_output_stream<S>(
      device, config,
      [pb](std::span<S> out, const CallbackInfo& info) {
        const Duration delay = info.stream > info.callback ? Duration(info.stream - info.callback) : Duration{};
        fill<S>(*pb, out, delay);
      },
      [](const std::string& e) { base::log::warn("[audio] playback error: {}", e); });
}

}  // namespace

base::Result<OpenedOutput> open_playback() {
  auto host = Host::default_host();
  if (!host) return std::unexpected(host.error());
  std::optional<std::string> wanted;
  {
    auto lock = OUTPUT_DEVICE.lock();
    wanted = *lock;
  }
  std::optional<Device> device;
  if (wanted) {
    if (auto devices = host->devices()) {
      for (auto& d : *devices) {
        if (d.can_play() && device_matches(d, *wanted)) {
          device = d;
          break;
        }
      }
    }
    if (!device) base::log::info("[audio] speaker {} not found, using the default", quoted(*wanted));
  }
  if (!device) device = host->default_output_device();
  if (!device) return base::fail("no output device");
  auto config = base::with_context(device->default_output_config(), "output config");
  if (!config) return std::unexpected(config.error());

  auto pb = make_playback(config->rate, config->channels);
  base::Result<AnyStream> stream = base::fail("");
  switch (config->format) {
    case SampleFormat::I8: stream = build_output<std::int8_t>(*device, *config, pb); break;
    case SampleFormat::I16: stream = build_output<std::int16_t>(*device, *config, pb); break;
    case SampleFormat::I24: stream = build_output<Int24>(*device, *config, pb); break;
    case SampleFormat::I32: stream = build_output<std::int32_t>(*device, *config, pb); break;
    case SampleFormat::U8: stream = build_output<std::uint8_t>(*device, *config, pb); break;
    case SampleFormat::U16: stream = build_output<std::uint16_t>(*device, *config, pb); break;
    case SampleFormat::F32: stream = build_output<float>(*device, *config, pb); break;
    case SampleFormat::F64: stream = build_output<double>(*device, *config, pb); break;
    case SampleFormat::I64:
    case SampleFormat::U24:
    case SampleFormat::U32:
    case SampleFormat::U64: return base::failf("unsupported playback sample format {}", config->format);
  }
  if (!stream) return std::unexpected(stream.error());
  if (auto played = stream->play(); !played) return std::unexpected(played.error());
  base::log::info("[audio] playback {} Hz {} ch", config->rate, config->channels);
  return OpenedOutput{std::move(*stream), std::move(pb)};
}

base::Result<OpenedOutput> open_voice_playback() { return open_playback(); }

base::Result<Player> Player::start() { return start_with(&open_playback); }
base::Result<Player> Player::start_voice() { return start_with(&open_voice_playback); }

base::Result<Player> Player::start_with(Opener open) {
  StartSlot<base::Result<SharedPlayback>> result;
  base::Thread thread;
  try {
    // Shared, not moved in: the thread body must be copyable.
    auto opener = std::make_shared<Opener>(std::move(open));
    auto sender = std::make_shared<StartSlot<base::Result<SharedPlayback>>::Sender>(result.sender());
    thread = base::Thread("tessaline-audio-out", [opener, sender](std::stop_token stop) {
      auto tx = std::move(*sender);  // gone with this body: the starter stops waiting
      auto opened = (*opener)();
      if (!opened) {
        tx.send(std::unexpected(opened.error()));
        return;
      }
      tx.send(opened->second);
      // The stream plays until the player is dropped (or the start is given up).
      wait_for_stop(stop);
      close_stream(std::move(opened->first));
    });
  } catch (const std::system_error& e) {
    return base::fail(e.code());
  }
  auto got = result.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!got || !*got) {
    // Waits for an opening still under way to end, then for its stream to close.
    thread.reset();
    if (!got) return base::fail("audio playback did not start");
    return std::unexpected(got->error());
  }
  SharedPlayback pb = std::move(**got);
  std::size_t channels;
  std::uint32_t rate;
  {
    auto lock = pb->lock();
    channels = lock->channels;
    rate = lock->rate;
  }
  return Player(std::move(pb), channels, rate, std::move(thread));
}

std::optional<std::uint32_t> Player::push_inner(const Packet& packet) {
  if (packet.sample_rate - 8000u > 184000u) return std::nullopt;
  if (packet.channels != 1 && packet.channels != 2) return std::nullopt;
  const auto samples = decode(packet.data, packet.channels);
  const std::size_t frames = samples.size() / packet.channels;
  if (frames > 8192) return std::nullopt;
  const auto duration = static_cast<std::uint32_t>(std::uint64_t{frames} * 1000 / packet.sample_rate);
  const auto converted = convert(samples, packet.sample_rate, packet.channels, rate_, channels_);

  auto pb = playback_->lock();
  const Instant now = pb->clock->now();
  if (pb->last_push) {
    const float gap = now > *pb->last_push
                          ? std::chrono::duration<float>(now - *pb->last_push).count()
                          : 0.0f;
    pb->jitter_ms = std::max(pb->jitter_ms - 2.0f * gap, 1000.0f * gap);
  }
  pb->last_push = now;

  const float t = std::round(pb->jitter_ms + 20.0f);
  std::uint32_t target = 0;
  if (t >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
    target = std::numeric_limits<std::uint32_t>::max();
  } else if (t > 0.0f) {
    target = static_cast<std::uint32_t>(t);
  }
  pb->target_ms = std::clamp<std::uint32_t>(target, 60, 300);

  pb->queue.insert(pb->queue.end(), converted.begin(), converted.end());

  const std::size_t ch = pb->ch();
  const std::size_t fpm = pb->fpm();
  const std::size_t depth = pb->depth_ms();
  if (!pb->refilling && pb->queued_frames() > (depth + 80) * fpm) {
    const std::size_t excess = pb->queued_frames() - depth * fpm;
    const std::size_t fade = 5 * fpm;
    auto& q = pb->queue;
    for (std::size_t i = 1; i <= fade; ++i) {
      const float w = static_cast<float>(i) / static_cast<float>(fade + 1);
      for (std::size_t c = 0; c < ch; ++c) {
        float& kept = q[(excess + i - 1) * ch + c];
        kept = kept * w + q[(i - 1) * ch + c] * (1.0f - w);
      }
    }
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(excess * ch));
  }

  const std::size_t cap_ms = std::max<std::size_t>(depth + 180, 250);
  const std::size_t cap = ch * fpm * cap_ms;
  if (pb->queue.size() > cap)
    pb->queue.erase(pb->queue.begin(), pb->queue.begin() + static_cast<std::ptrdiff_t>(pb->queue.size() - cap));
  return duration;
}

std::optional<std::uint32_t> Player::push_stamped(const Packet& packet, std::uint32_t stamp) {
  auto duration = push_inner(packet);
  if (!duration) return std::nullopt;
  auto pb = playback_->lock();
  if (pb->refilling) return std::nullopt;
  const auto queued_ms = static_cast<std::uint32_t>(pb->queued_frames() / pb->fpm());
  const auto lat = pb->output_latency;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lat);
  const auto latency_ms = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(secs.count()) * 1000 +
      static_cast<std::uint64_t>((lat - secs).count()) / 1'000'000);
  return stamp + *duration - queued_ms - latency_ms;
}

void Player::set_volume(float volume) {
  auto pb = playback_->lock();
  pb->volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
}

void Player::set_sync_delay(std::uint32_t ms) {
  auto pb = playback_->lock();
  if (ms > pb->sync_delay_ms) pb->refilling = true;
  pb->sync_delay_ms = ms;
}

}  // namespace core::audio
