// Ring tones, call-progress tones and chimes, synthesised on demand at the speaker's rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace core::audio {

class Tone {
public:
  enum Value : std::uint8_t {
    Chime,
    Ringback,
    Classic,
    Soft,
    Melody,
    Digital,
    Bell,
    Connected,
    Disconnected,
    Shutter,
    Busy,
    Modem56k,
  };

  constexpr Tone(Value v) : v_(v) {}  // NOLINT: a Tone is its value
  constexpr operator Value() const { return v_; }

  // The eight ring tones a user can choose ("chime", "ringback", …, "modem56k"), exact case.
  static std::optional<Tone> from_name(std::string_view name);
  // The ring tones plus "connected", "disconnected" and "busy", for the settings preview.
  static std::optional<Tone> any_from_name(std::string_view name);

  // The whole tone, interleaved, at `rate` Hz and `channels` channels.
  [[nodiscard]] std::vector<float> samples(std::uint32_t rate, std::size_t channels) const;
  // "Chime", "Ringback", …: the name in log lines.
  [[nodiscard]] std::string_view debug() const;

private:
  Value v_;
};

// Tones of one or two frequencies sounding in up to four bursts (start, length in seconds).
std::vector<float> beeps(std::uint32_t rate, std::size_t channels, std::span<const float> frequencies,
                         std::span<const std::pair<float, float>> bursts, float gain);
// Two short decaying notes, the second 120 ms after the first.
std::vector<float> two_notes(std::uint32_t rate, std::size_t channels, float first, float second);

// One G.711 mu-law byte as a 16-bit sample.
std::int16_t mulaw_to_i16(std::uint8_t u);

}  // namespace core::audio
