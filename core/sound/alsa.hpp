// Our audio input/output layer directly on alsa-lib: devices found through the ALSA device
// hints, each device's default configuration, and streams that run a data callback per sample
// format on a thread of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace core::audio {

// Sample formats the layer can meet. Streams run with the eight formats I8, I16, I24, I32, U8,
// U16, F32 and F64; the others only appear as names in errors.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

std::string_view format_name(SampleFormat f);

// A signed 24-bit sample held in a 32-bit word, sign-extended.
struct Int24 {
  std::int32_t value = 0;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::I16;

  bool operator==(const StreamConfig&) const = default;
};

struct DeviceDescription {
  std::string name;                // first line of the hint's description, else the PCM name
  std::string pcm;                 // the ALSA PCM name
  std::vector<std::string> lines;  // every line of the hint's description
};

class Device {
public:
  Device(std::string pcm, std::optional<std::string> description, bool input, bool output);

  [[nodiscard]] const std::string& pcm_name() const { return pcm_; }
  [[nodiscard]] bool can_capture() const { return input_; }
  [[nodiscard]] bool can_play() const { return output_; }
  [[nodiscard]] base::Result<DeviceDescription> description() const;

  // The configuration a stream on this device uses: the first format the device takes of
  // I16, F32, I32, I24, F64, U16, I8, U8; 48000 Hz when supported, else the nearest rate;
  // two channels when supported, else the fewest it takes.
  [[nodiscard]] base::Result<StreamConfig> default_input_config() const;
  [[nodiscard]] base::Result<StreamConfig> default_output_config() const;

private:
  std::string pcm_;
  std::optional<std::string> desc_;
  bool input_;
  bool output_;
};

// The ALSA host: exists once the ALSA configuration loads.
class Host {
public:
  [[nodiscard]] static base::Result<Host> default_host();

  [[nodiscard]] base::Result<std::vector<Device>> devices() const;
  // The "default" PCM, when it opens in that direction.
  [[nodiscard]] std::optional<Device> default_input_device() const;
  [[nodiscard]] std::optional<Device> default_output_device() const;

private:
  Host() = default;
};

// Timing of one data callback: when it ran, and when the first sample of its buffer was
// captured (input) or will be played (output). The stream time never goes backwards.
struct CallbackInfo {
  std::chrono::steady_clock::time_point callback;
  std::chrono::steady_clock::time_point stream;
};

using ErrorCallback = std::function<void(const std::string&)>;
template <typename S>
using InputCallback = std::function<void(std::span<const S>, const CallbackInfo&)>;
template <typename S>
using OutputCallback = std::function<void(std::span<S>, const CallbackInfo&)>;

class StreamCore;

// An open stream of any sample format. Built paused; play() starts its thread's callbacks,
// pause() stops them (returning once no callback runs), and destruction releases the device.
class Stream {
public:
  Stream();
  explicit Stream(std::unique_ptr<StreamCore> core);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  base::Status play();
  base::Status pause();
  [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }
  [[nodiscard]] StreamConfig config() const;

private:
  std::unique_ptr<StreamCore> core_;
};

using AnyStream = Stream;

// Builds a stream in `config`, whose format must match S; the callbacks run on the stream's
// own thread, one call at a time.
template <typename S>
base::Result<Stream> build_input_stream(const Device& device, const StreamConfig& config,
                                        InputCallback<S> data, ErrorCallback error);
template <typename S>
base::Result<Stream> build_output_stream(const Device& device, const StreamConfig& config,
                                         OutputCallback<S> data, ErrorCallback error);

}  // namespace core::audio

template <>
struct fmt::formatter<core::audio::SampleFormat> : fmt::formatter<std::string_view> {
  auto format(core::audio::SampleFormat f, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(core::audio::format_name(f), ctx);
  }
};
