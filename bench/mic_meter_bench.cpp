// The microphone test's level meter against a bare decode, in the same run: every 20 ms packet
// of a capture goes through the meter (its lock, the decode, the peak, and the "mic-level" event
// every fifth packet) or through `core::audio::decode` alone. Both sides take turns in rounds
// over the same packets; the best round of each counts, and the ratio is printed. The events
// sent are checked against the packets' own peaks before timing.
#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "app/shell/app.hpp"
#include "app/sound/meter.hpp"
#include "bench/rounds.hpp"
#include "core/sound/adpcm.hpp"

namespace {

constexpr int rounds = 9;
constexpr std::size_t packets_per_round = 5000;  // 100 s of sound

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mic_meter_bench: %s\n", what.c_str());
  std::exit(1);
}

// 48 kHz stereo speech-like sound: a sine whose loudness rises and falls from packet to packet.
std::vector<core::audio::Packet> capture(std::size_t count) {
  std::vector<core::audio::Packet> out;
  core::audio::StepState steps{};
  std::size_t n = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const double loudness = 0.2 + 0.7 * std::abs(std::sin(double(k) * 0.37));
    std::vector<std::int16_t> pcm(960 * 2);
    for (std::size_t f = 0; f < 960; ++f, ++n) {
      const auto v = static_cast<std::int16_t>(32767 * loudness * std::sin(2 * std::numbers::pi * 440 * double(n) / 48000));
      pcm[2 * f] = v;
      pcm[2 * f + 1] = static_cast<std::int16_t>(v / 2);
    }
    out.push_back({48000, 2, core::audio::encode_from(pcm, 2, steps)});
  }
  return out;
}

void deliver_events() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

int main() {
  app::shell::Application app(app::shell::Config{}, {"mic_meter_bench"});
  const auto packets = capture(packets_per_round);
  std::vector<double> heard;
  app.listen(app::sound::mic_level_event, [&heard](const nlohmann::json& level) { heard.push_back(level.get<double>()); });

  // The meter's reports are the loudest packet of every five.
  {
    app::sound::MicMeter meter(app);
    for (const auto& p : packets) meter.push(p);
    deliver_events();
    if (heard.size() != packets.size() / 5) die("expected one level per five packets, got " + std::to_string(heard.size()));
    for (std::size_t i = 0; i < heard.size(); ++i) {
      float peak = 0;
      for (std::size_t k = 5 * i; k < 5 * i + 5; ++k) peak = std::max(peak, app::sound::packet_level(packets[k]));
      if (heard[i] != double(peak)) die("level " + std::to_string(i) + " is " + std::to_string(heard[i]));
    }
  }

  app::sound::MicMeter meter(app);
  std::size_t samples = 0;
  const auto [metered, decoded] = bench::alternate(
      rounds,
      [&] {
        for (const auto& p : packets) meter.push(p);
      },
      [&] {
        for (const auto& p : packets) {
          auto s = core::audio::decode(p.data, p.channels);
          bench::keep(s.data());
          samples += s.size();
        }
      });
  deliver_events();
  if (samples != std::size_t(rounds) * packets.size() * 960 * 2) die("decoded " + std::to_string(samples) + " samples");

  const double per_metered = metered / double(packets.size()) * 1e6;
  const double per_decoded = decoded / double(packets.size()) * 1e6;
  std::printf("mic meter per 20 ms packet: %.2f us, bare decode %.2f us, ratio %.2f (%zu events)\n", per_metered,
              per_decoded, per_metered / per_decoded, heard.size());
  return 0;
}
