// Sound capture: one input device turned into 20 ms ADPCM packets for a sink.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "core/sound/audio.hpp"
#include "core/sound/adpcm.hpp"
#include "core/sound/alsa.hpp"

namespace core::audio {

// What a capture records: the computer's own sound (a monitor input) or a microphone
// (a named one, or the default input when no name is given).
struct Source {
  enum class Kind { System, Microphone };
  Kind kind = Kind::Microphone;
  std::optional<std::string> name;

  static Source system() { return {Kind::System, std::nullopt}; }
  static Source microphone(std::optional<std::string> n = std::nullopt) { return {Kind::Microphone, std::move(n)}; }
  // "System", "Microphone(None)" or "Microphone(Some("name"))", as it appears in the log.
  [[nodiscard]] std::string debug() const;
};

using PacketSink = std::move_only_function<void(Packet)>;

// How device frames become packet frames.
struct PacketFormat {
  std::uint32_t decimation = 1;   // device frames averaged into one packet frame
  std::uint32_t out_rate = 0;     // packet sample rate
  std::size_t out_channels = 1;   // 1 or 2
  std::size_t frames_per_packet = 0;

  static PacketFormat derive(std::uint32_t device_rate, std::size_t device_channels);
};

// Device samples to 16-bit, one overload per sample format.
inline std::int16_t to_i16(std::int8_t s) { return static_cast<std::int16_t>(s * 256); }
inline std::int16_t to_i16(std::int16_t s) { return s; }
inline std::int16_t to_i16(Int24 s) { return static_cast<std::int16_t>(s.value >> 8); }
inline std::int16_t to_i16(std::int32_t s) { return static_cast<std::int16_t>(s >> 16); }
inline std::int16_t to_i16(std::uint8_t s) { return static_cast<std::int16_t>((int{s} - 128) * 256); }
inline std::int16_t to_i16(std::uint16_t s) { return static_cast<std::int16_t>(int{s} - 32768); }
template <typename F>
  requires std::is_floating_point_v<F>
inline std::int16_t to_i16(F s) {
  if (std::isnan(s)) return 0;
  F v = s * F(32768);
  if (v < F(-32768)) v = F(-32768);
  if (v > F(32767)) v = F(32767);
  return static_cast<std::int16_t>(v);
}

// The packing state of one capture, owned by the input stream's data callback.
class Packer {
public:
  Packer(PacketSink sink, std::size_t in_channels, std::uint32_t device_rate);

  // Converts, averages and packs one callback's samples, calling the sink per full packet.
  template <typename S>
  void push(std::span<const S> samples) {
    const std::size_t in_ch = in_channels_ == 0 ? 1 : in_channels_;
    std::size_t i = 0;
    for (; i + in_ch <= samples.size(); i += in_ch) {
      for (std::size_t c = 0; c < in_ch; ++c) frame_[c] = to_i16(samples[i + c]);
      add_frame();
    }
  }

  [[nodiscard]] const PacketFormat& format() const { return fmt_; }

private:
  void add_frame();

  std::vector<std::int16_t> buffer_;
  PacketSink sink_;
  std::size_t in_channels_;
  PacketFormat fmt_;
  std::array<std::int32_t, 2> sums_{};
  StepState step_index_{};
  std::uint32_t pending_ = 0;
  std::vector<std::int16_t> frame_;
};

// A running capture; dropping it stops the capture and waits for its thread, which closes the
// stream: the sink is not called after that.
class Capture {
public:
  // Opens the device on a thread "tessaline-audio-in" and returns once it plays, waiting at
  // most 5 s (and then for the opening to end). The sink runs on the audio layer's thread, once
  // per packet; it must not block.
  template <typename Sink>
  static base::Result<Capture> start(Source source, Sink sink) {
    return start_impl(std::move(source), PacketSink(std::move(sink)));
  }

private:
  explicit Capture(base::Thread thread) : thread_(std::move(thread)) {}
  static base::Result<Capture> start_impl(Source source, PacketSink sink);

  base::Thread thread_;
};

// Chooses the device and configuration, builds the packer around the sink, and returns the
// playing input stream. Runs on the capture thread.
base::Result<AnyStream> open_capture(const Source& source, PacketSink sink);

// Builds and starts an input stream feeding `packer` in the configuration's format.
base::Result<AnyStream> start_capture_stream(const Device& device, const StreamConfig& config, PacketSink sink);

// Pauses a stream (a failure is logged) and releases it, which ends its callbacks.
void close_stream(AnyStream stream);

}  // namespace core::audio
