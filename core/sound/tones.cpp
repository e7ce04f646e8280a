#include "core/sound/tones.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "core/sound/adpcm.hpp"

namespace core::audio {

extern const std::uint8_t kModem56k[];
extern const std::size_t kModem56kSize;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Builds a tone of `length` seconds from value(t), each value clamped and written once per channel.
template <typename F>
std::vector<float> synth(std::uint32_t rate, std::size_t channels, float length, F value) {
  const float product = static_cast<float>(rate) * length;
  const auto frames = product > 0.0f ? static_cast<std::size_t>(product) : 0;
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  std::vector<float> out;
  out.reserve(frames * ch);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(rate);
    const float v = std::clamp(value(t, i), -1.0f, 1.0f);
    out.insert(out.end(), ch, v);
  }
  return out;
}

float sine(double f, float t) { return static_cast<float>(std::sin(kTwoPi * f * double{t})); }
float attack(float tau, float a) { return std::min(tau / a, 1.0f); }
float decay(float tau, float d) { return std::exp(-tau / d); }

struct Note {
  float f;
  float start;
};

// A note sounding for `length` from its start: partial(f, tau) × envelope.
template <typename Partial>
float notes(std::span<const Note> ns, float t, float length, Partial partial) {
  float sum = 0.0f;
  for (auto& n : ns) {
    const float tau = t - n.start;
    if (tau >= 0.0f && tau < length) sum += partial(n.f, tau);
  }
  return sum;
}

float bell_strike(float x) {
  const float y = x < 0.8f ? std::fmod(x, 0.05f) : x - 0.75f;
  return std::max(0.0f, std::min(y / 0.001f, 1.0f) * std::exp(-y / 0.03f));
}

std::vector<float> shutter(std::uint32_t rate, std::size_t channels) {
  std::uint32_t state = 305419896u;
  float low = 0.0f;
  return synth(rate, channels, 0.2f, [&](float t, std::size_t) {
    state = state * 1664525u + 1013904223u;
    const float white = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
    low = low + (white - low) * 0.45f;
    auto click = [&](float tau) {
      return std::min(tau / 0.001f, 1.0f) * std::exp(-tau / 0.012f) * low +
             0.35f * sine(180.0, tau) * std::exp(-tau / 0.02f);
    };
    float v = click(t);
    if (t >= 0.075f) v += 0.7f * click(t - 0.075f);
    return v * 0.45f;
  });
}

std::vector<float> modem(std::uint32_t rate, std::size_t channels) {
  std::vector<std::int16_t> pcm(kModem56kSize);
  for (std::size_t i = 0; i < kModem56kSize; ++i) pcm[i] = mulaw_to_i16(kModem56k[i]);
  auto out = convert(pcm, 8000, 1, rate, channels);
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = out.size() / ch;
  const float fade = static_cast<float>(std::max<std::uint32_t>(rate / 50, 1));
  for (std::size_t i = 0; i < frames; ++i) {
    const float edge = static_cast<float>(std::min(i, frames - 1 - i));
    const float g = 0.3f * std::min(edge / fade, 1.0f);
    for (std::size_t c = 0; c < ch; ++c) out[i * ch + c] *= g;
  }
  return out;
}

}  // namespace

std::int16_t mulaw_to_i16(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  const int exponent = (u >> 4) & 7;
  const int mantissa = u & 0x0f;
  const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
}

std::vector<float> beeps(std::uint32_t rate, std::size_t channels, std::span<const float> frequencies,
                         std::span<const std::pair<float, float>> bursts, float gain) {
  float length = 0.0f;
  for (auto& [start, len] : bursts) length = std::max(length, start + len);
  const float count = static_cast<float>(std::max<std::size_t>(frequencies.size(), 1));
  return synth(rate, channels, length, [&](float t, std::size_t) {
    float env = 0.0f;
    for (auto& [start, len] : bursts) {
      const float x = t - start;
      if (x >= 0.0f && x < len) env = std::max(env, std::max(0.0f, std::min({x / 0.01f, (len - x) / 0.01f, 1.0f})));
    }
    if (env == 0.0f) return 0.0f;
    float signal = 0.0f;
    for (float f : frequencies) signal += sine(f, t);
    return env * gain * (signal / count);
  });
}

std::vector<float> two_notes(std::uint32_t rate, std::size_t channels, float first, float second) {
  const std::array<Note, 2> ns{{{first, 0.0f}, {second, 0.12f}}};
  return synth(rate, channels, 0.72f, [&](float t, std::size_t) {
    return 0.25f * notes(ns, t, 0.6f, [](float f, float tau) { return sine(f, tau) * attack(tau, 0.005f) * decay(tau, 0.15f); });
  });
}

std::optional<Tone> Tone::from_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Value>, 8> kNames{{
      {"chime", Chime}, {"ringback", Ringback}, {"classic", Classic}, {"soft", Soft},
      {"melody", Melody}, {"digital", Digital}, {"bell", Bell}, {"modem56k", Modem56k}}};
  for (auto& [n, v] : kNames) {
    if (n == name) return Tone(v);
  }
  return std::nullopt;
}

std::optional<Tone> Tone::any_from_name(std::string_view name) {
  if (auto t = from_name(name)) return t;
  if (name == "connected") return Tone(Connected);
  if (name == "disconnected") return Tone(Disconnected);
  if (name == "busy") return Tone(Busy);
  return std::nullopt;
}

std::string_view Tone::debug() const {
  switch (v_) {
    case Chime: return "Chime";
    case Ringback: return "Ringback";
    case Classic: return "Classic";
    case Soft: return "Soft";
    case Melody: return "Melody";
    case Digital: return "Digital";
    case Bell: return "Bell";
    case Connected: return "Connected";
    case Disconnected: return "Disconnected";
    case Shutter: return "Shutter";
    case Busy: return "Busy";
    case Modem56k: return "Modem56k";
  }
  return "?";
}

std::vector<float> Tone::samples(std::uint32_t rate, std::size_t channels) const {
  switch (v_) {
    case Chime: {
      const std::array<Note, 2> ns{{{659.25f, 0.0f}, {523.25f, 0.45f}}};
      return synth(rate, channels, 1.85f, [&](float t, std::size_t) {
        return 0.3f * notes(ns, t, 1.4f, [](float f, float tau) {
                 const float partials = sine(f, tau) + 0.25f * sine(2.0 * f, tau);
                 const float rise = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * std::min(tau / 0.015f, 1.0f));
                 return partials * rise * decay(tau, 0.35f);
               });
      });
    }
    case Ringback:
      return synth(rate, channels, 1.0f, [](float t, std::size_t) {
        return sine(425.0, t) * std::max(0.0f, std::min({t / 0.02f, (1.0f - t) / 0.02f, 1.0f})) * 0.18f;
      });
    case Classic: {
      const std::array<float, 2> f{400.0f, 450.0f};
      const std::array<std::pair<float, float>, 2> b{{{0.0f, 0.4f}, {0.6f, 0.4f}}};
      return beeps(rate, channels, f, b, 0.16f);
    }
    case Soft: {
      const std::array<Note, 3> ns{{{523.25f, 0.0f}, {659.25f, 0.16f}, {783.99f, 0.32f}}};
      return synth(rate, channels, 1.02f, [&](float t, std::size_t) {
        return 0.28f * notes(ns, t, 0.7f, [](float f, float tau) {
                 return (sine(f, tau) + 0.1f * sine(4.0 * f, tau)) * attack(tau, 0.003f) * decay(tau, 0.12f);
               });
      });
    }
    case Melody: {
      const std::array<Note, 10> ns{{{659.25f, 0.00f}, {880.00f, 0.14f}, {1108.73f, 0.28f}, {987.77f, 0.42f},
                                     {880.00f, 0.56f}, {659.25f, 0.84f}, {739.99f, 0.98f}, {880.00f, 1.12f},
                                     {1318.51f, 1.26f}, {1108.73f, 1.54f}}};
      return synth(rate, channels, 1.99f, [&](float t, std::size_t) {
        return 0.22f * notes(ns, t, 0.45f, [](float f, float tau) {
                 return (sine(f, tau) + 0.15f * sine(4.0 * f, tau)) * attack(tau, 0.002f) * decay(tau, 0.09f);
               });
      });
    }
    case Digital: {
      const std::array<float, 1> f{1000.0f};
      const std::array<std::pair<float, float>, 4> b{{{0.0f, 0.08f}, {0.14f, 0.08f}, {0.28f, 0.08f}, {0.42f, 0.08f}}};
      return beeps(rate, channels, f, b, 0.12f);
    }
    case Bell:
      return synth(rate, channels, 2.15f, [](float t, std::size_t) {
        float env = bell_strike(t);
        if (t >= 1.2f) env = std::max(env, bell_strike(t - 1.2f));
        const float signal = sine(1180.0, t) + 0.6f * sine(1720.0, t) + 0.35f * sine(2650.0, t);
        return std::min((2.15f - t) / 0.02f, 1.0f) * env * signal * 0.16f;
      });
    case Connected: return two_notes(rate, channels, 523.25f, 783.99f);
    case Disconnected: return two_notes(rate, channels, 783.99f, 523.25f);
    case Shutter: return shutter(rate, channels);
    case Busy: {
      const std::array<float, 2> f{480.0f, 620.0f};
      const std::array<std::pair<float, float>, 3> b{{{0.0f, 0.25f}, {0.5f, 0.25f}, {1.0f, 0.25f}}};
      return beeps(rate, channels, f, b, 0.12f);
    }
    case Modem56k: return modem(rate, channels);
  }
  return {};
}

}  // namespace core::audio
