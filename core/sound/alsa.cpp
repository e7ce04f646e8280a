#include "core/sound/alsa.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/log.hpp"

namespace core::audio {

namespace {

using Mono = std::chrono::steady_clock::time_point;

base::Error alsa_error(int err, std::string_view what) {
  return base::Error(std::error_code(-err, std::generic_category()),
                     fmt::format("{}: {}", what, snd_strerror(err)));
}

// ALSA prints its own complaints to stderr; they reach our debug log instead.
void quiet_alsa_errors(const char* file, int line, const char* function, int err, const char* fmt_text, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt_text);
  std::vsnprintf(text, sizeof text, fmt_text, args);
  va_end(args);
  base::log::debug("[audio] alsa {}:{} {}: {}{}", file ? file : "", line, function ? function : "", text,
                   err ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I24: return SND_PCM_FORMAT_S24_LE;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::U24: return SND_PCM_FORMAT_U24_LE;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32_LE;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64_LE;
    case SampleFormat::I64:
    case SampleFormat::U64: return SND_PCM_FORMAT_UNKNOWN;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

constexpr std::array kPreferred = {SampleFormat::I16, SampleFormat::F32, SampleFormat::I32, SampleFormat::I24,
                                   SampleFormat::F64, SampleFormat::U16, SampleFormat::I8,  SampleFormat::U8};

struct PcmCloser {
  void operator()(snd_pcm_t* p) const {
    if (p) snd_pcm_close(p);
  }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParams {
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  snd_pcm_hw_params_t* p = nullptr;
};

base::Result<PcmPtr> open_pcm(const std::string& name, snd_pcm_stream_t dir) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err < 0) return std::unexpected(alsa_error(err, fmt::format("open {}", name)));
  return PcmPtr(pcm);
}

base::Result<StreamConfig> default_config(const std::string& name, snd_pcm_stream_t dir) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return std::unexpected(pcm.error());
  HwParams hw;
  int err = snd_pcm_hw_params_any(pcm->get(), hw.p);
  if (err < 0) return std::unexpected(alsa_error(err, "hardware parameters"));

  StreamConfig cfg;
  bool found = false;
  for (auto f : kPreferred) {
    if (snd_pcm_hw_params_test_format(pcm->get(), hw.p, alsa_format(f)) == 0) {
      cfg.format = f;
      found = true;
      break;
    }
  }
  if (!found) return base::fail(fmt::format("{} offers no usable sample format", name));
  snd_pcm_hw_params_set_format(pcm->get(), hw.p, alsa_format(cfg.format));

  if (snd_pcm_hw_params_test_channels(pcm->get(), hw.p, 2) == 0) {
    cfg.channels = 2;
  } else {
    unsigned min_ch = 0;
    err = snd_pcm_hw_params_get_channels_min(hw.p, &min_ch);
    if (err < 0) return std::unexpected(alsa_error(err, "channel count"));
    cfg.channels = static_cast<std::uint16_t>(std::clamp(min_ch, 1u, 65535u));
  }
  snd_pcm_hw_params_set_channels(pcm->get(), hw.p, cfg.channels);

  unsigned rate = 48000;
  int rdir = 0;
  if (snd_pcm_hw_params_test_rate(pcm->get(), hw.p, 48000, 0) != 0) {
    err = snd_pcm_hw_params_set_rate_near(pcm->get(), hw.p, &rate, &rdir);
    if (err < 0) return std::unexpected(alsa_error(err, "sample rate"));
  }
  cfg.rate = rate;
  return cfg;
}

bool opens(const std::string& name, snd_pcm_stream_t dir) {
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err == -EBUSY) return true;
  if (err < 0) return false;
  snd_pcm_close(pcm);
  return true;
}

// Reads the hint field `id`; ALSA hands out a malloc'd string.
std::optional<std::string> hint_field(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (!v) return std::nullopt;
  std::string s(v);
  std::free(v);
  return s;
}

}  // namespace

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Devices

Device::Device(std::string pcm, std::optional<std::string> description, bool input, bool output)
    : pcm_(std::move(pcm)), desc_(std::move(description)), input_(input), output_(output) {}

base::Result<DeviceDescription> Device::description() const {
  if (pcm_.empty()) return base::fail("device without a PCM name");
  DeviceDescription d;
  d.pcm = pcm_;
  if (desc_) {
    std::string_view rest = *desc_;
    while (true) {
      auto nl = rest.find('\n');
      d.lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  d.name = d.lines.empty() ? pcm_ : d.lines.front();
  return d;
}

base::Result<StreamConfig> Device::default_input_config() const {
  return default_config(pcm_, SND_PCM_STREAM_CAPTURE);
}

base::Result<StreamConfig> Device::default_output_config() const {
  return default_config(pcm_, SND_PCM_STREAM_PLAYBACK);
}

base::Result<Host> Host::default_host() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa_errors); });
  int err = snd_config_update();
  if (err < 0) return std::unexpected(alsa_error(err, "ALSA configuration"));
  return Host();
}

base::Result<std::vector<Device>> Host::devices() const {
  void** hints = nullptr;
  int err = snd_device_name_hint(-1, "pcm", &hints);
  if (err < 0) return std::unexpected(alsa_error(err, "device list"));
  std::vector<Device> out;
  for (void** h = hints; *h; ++h) {
    auto name = hint_field(*h, "NAME");
    if (!name || name->empty()) continue;
    // A hint names its direction when it has only one; otherwise the PCM is asked by opening
    // it each way (a busy device counts as present).
    auto io = hint_field(*h, "IOID");
    const bool input = io ? *io == "Input" : opens(*name, SND_PCM_STREAM_CAPTURE);
    const bool output = io ? *io == "Output" : opens(*name, SND_PCM_STREAM_PLAYBACK);
    out.emplace_back(std::move(*name), hint_field(*h, "DESC"), input, output);
  }
  snd_device_name_free_hint(hints);
  return out;
}

std::optional<Device> Host::default_input_device() const {
  if (!open_pcm("default", SND_PCM_STREAM_CAPTURE)) return std::nullopt;
  return Device("default", std::nullopt, true, true);
}

std::optional<Device> Host::default_output_device() const {
  if (!open_pcm("default", SND_PCM_STREAM_PLAYBACK)) return std::nullopt;
  return Device("default", std::nullopt, true, true);
}

// ---------------------------------------------------------------------------------------------
// Streams

// Called with the device buffer of one period: `bytes` raw bytes holding `samples` samples.
using RawCallback = std::function<void(void* data, std::size_t samples, const CallbackInfo&)>;

class StreamCore {
public:
  StreamCore(PcmPtr pcm, snd_pcm_stream_t dir, StreamConfig cfg, snd_pcm_uframes_t period,
             snd_pcm_uframes_t buffer, RawCallback data, ErrorCallback error)
      : pcm_(std::move(pcm)), dir_(dir), cfg_(cfg), period_(period), buffer_(buffer),
        data_(std::move(data)), error_(std::move(error)),
        bytes_(static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm_.get(), static_cast<snd_pcm_sframes_t>(period)))),
        raw_(bytes_) {
    thread_ = std::thread([this] { run(); });
  }

  ~StreamCore() {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
  }

  base::Status play() {
    std::unique_lock l(m_);
    want_play_ = true;
    cv_.notify_all();
    return {};
  }

  base::Status pause() {
    std::unique_lock l(m_);
    want_play_ = false;
    cv_.notify_all();
    idle_cv_.wait(l, [&] { return !running_ || quit_; });
    return {};
  }

  [[nodiscard]] StreamConfig config() const { return cfg_; }

private:
  bool output() const { return dir_ == SND_PCM_STREAM_PLAYBACK; }

  // Waits until `t` unless the stream is told to stop or pause; false when it was.
  bool sleep_until(Mono t) {
    std::unique_lock l(m_);
    cv_.wait_until(l, t, [&] { return quit_ || !want_play_; });
    return !quit_ && want_play_;
  }

  void report(int err) {
    if (err == last_reported_) return;
    last_reported_ = err;
    if (error_) error_(fmt::format("{} ({})", snd_strerror(err), err));
  }

  // Brings the device back after an overrun, an underrun or a suspend. False when it stays broken.
  bool recover(int err) {
    int r = snd_pcm_recover(pcm_.get(), err, 1);
    if (r < 0) {
      report(r);
      return false;
    }
    anchor_ = std::chrono::steady_clock::now();
    anchored_frames_ = 0;
    started_ = false;
    return true;
  }

  void run() {
    std::unique_lock l(m_);
    while (!quit_) {
      if (!want_play_) {
        if (running_) {
          running_ = false;
          l.unlock();
          snd_pcm_drop(pcm_.get());
          l.lock();
          idle_cv_.notify_all();
        }
        cv_.wait(l, [&] { return quit_ || want_play_; });
        continue;
      }
      if (!running_) {
        running_ = true;
        l.unlock();
        snd_pcm_prepare(pcm_.get());
        anchor_ = std::chrono::steady_clock::now();
        anchored_frames_ = 0;
        started_ = false;
        l.lock();
      }
      l.unlock();
      step();
      l.lock();
    }
    running_ = false;
    idle_cv_.notify_all();
  }

  // One pass: wait for room or data, keep to real time, run the callback on one period.
  void step() {
    snd_pcm_t* pcm = pcm_.get();
    if (!output() && !started_) {
      int err = snd_pcm_start(pcm);
      if (err < 0 && !recover(err)) {
        sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        return;
      }
      started_ = true;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) {
      if (!recover(static_cast<int>(avail)))
        sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      return;
    }
    if (static_cast<snd_pcm_uframes_t>(avail) < period_) {
      // The device keeps its own clock: follow it.
      int w = snd_pcm_wait(pcm, 100);
      if (w < 0 && !recover(w)) sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      anchor_ = std::chrono::steady_clock::now();
      anchored_frames_ = 0;
      return;
    }
    // PCMs without a clock of their own (null, files) take and give data at once; such a
    // stream is held to real time, never more than one buffer ahead of it.
    const auto slack = output() ? buffer_ : period_;
    const auto due = anchor_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                   (static_cast<double>(anchored_frames_ + period_) - static_cast<double>(slack)) *
                                   1e9 / cfg_.rate));
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
      sleep_until(std::min(due, now + std::chrono::milliseconds(20)));
      return;
    }

    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) delay = 0;
    const auto delay_ns = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(delay) * 1e9 / cfg_.rate));
    CallbackInfo info{now, output() ? now + delay_ns : now - delay_ns};
    if (info.stream < last_stream_time_) info.stream = last_stream_time_;
    last_stream_time_ = info.stream;

    const std::size_t samples = period_ * cfg_.channels;
    if (output()) {
      data_(raw_.data(), samples, info);
      transfer_out();
    } else {
      if (!transfer_in()) return;
      data_(raw_.data(), samples, info);
    }
    anchored_frames_ += period_;
    last_reported_ = 0;
  }

  void transfer_out() {
    snd_pcm_uframes_t done = 0;
    while (done < period_) {
      auto* at = raw_.data() + snd_pcm_frames_to_bytes(pcm_.get(), static_cast<snd_pcm_sframes_t>(done));
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), at, period_ - done);
      if (n == -EAGAIN) {
        snd_pcm_wait(pcm_.get(), 100);
        std::lock_guard l(m_);
        if (quit_ || !want_play_) return;
        continue;
      }
      if (n < 0) {
        if (!recover(static_cast<int>(n))) return;
        continue;
      }
      done += static_cast<snd_pcm_uframes_t>(n);
    }
  }

  bool transfer_in() {
    snd_pcm_uframes_t done = 0;
    while (done < period_) {
      auto* at = raw_.data() + snd_pcm_frames_to_bytes(pcm_.get(), static_cast<snd_pcm_sframes_t>(done));
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), at, period_ - done);
      if (n == -EAGAIN) {
        snd_pcm_wait(pcm_.get(), 100);
        std::lock_guard l(m_);
        if (quit_ || !want_play_) return false;
        continue;
      }
      if (n < 0) {
        recover(static_cast<int>(n));
        return false;
      }
      done += static_cast<snd_pcm_uframes_t>(n);
    }
    return true;
  }

  PcmPtr pcm_;
  snd_pcm_stream_t dir_;
  StreamConfig cfg_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_;
  RawCallback data_;
  ErrorCallback error_;
  std::size_t bytes_;
  std::vector<unsigned char> raw_;

  // Owned by the stream thread.
  Mono anchor_{};
  snd_pcm_uframes_t anchored_frames_ = 0;
  Mono last_stream_time_{};
  bool started_ = false;
  int last_reported_ = 0;

  std::mutex m_;
  std::condition_variable cv_, idle_cv_;
  bool want_play_ = false;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
};

namespace {

base::Result<std::unique_ptr<StreamCore>> make_core(const Device& device, const StreamConfig& cfg,
                                                    snd_pcm_stream_t dir, RawCallback data, ErrorCallback error) {
  auto pcm = open_pcm(device.pcm_name(), dir);
  if (!pcm) return std::unexpected(pcm.error());
  snd_pcm_t* p = pcm->get();
  HwParams hw;
  int err = snd_pcm_hw_params_any(p, hw.p);
  if (err < 0) return std::unexpected(alsa_error(err, "hardware parameters"));
  if ((err = snd_pcm_hw_params_set_access(p, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return std::unexpected(alsa_error(err, "interleaved access"));
  if ((err = snd_pcm_hw_params_set_format(p, hw.p, alsa_format(cfg.format))) < 0)
    return std::unexpected(alsa_error(err, fmt::format("sample format {}", cfg.format)));
  if ((err = snd_pcm_hw_params_set_channels(p, hw.p, cfg.channels)) < 0)
    return std::unexpected(alsa_error(err, fmt::format("{} channels", cfg.channels)));
  if ((err = snd_pcm_hw_params_set_rate(p, hw.p, cfg.rate, 0)) < 0)
    return std::unexpected(alsa_error(err, fmt::format("{} Hz", cfg.rate)));
  // The layer's default buffer: periods of about 10 ms, four of them.
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(cfg.rate / 100, 16);
  int pdir = 0;
  if ((err = snd_pcm_hw_params_set_period_size_near(p, hw.p, &period, &pdir)) < 0)
    return std::unexpected(alsa_error(err, "period size"));
  snd_pcm_uframes_t buffer = period * 4;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(p, hw.p, &buffer)) < 0)
    return std::unexpected(alsa_error(err, "buffer size"));
  if ((err = snd_pcm_hw_params(p, hw.p)) < 0) return std::unexpected(alsa_error(err, "stream set-up"));
  snd_pcm_hw_params_get_period_size(hw.p, &period, &pdir);
  snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);
  if (period == 0) return base::fail("stream set-up: device gave an empty period");

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(p, sw);
  snd_pcm_sw_params_set_avail_min(p, sw, period);
  snd_pcm_sw_params_set_start_threshold(p, sw, dir == SND_PCM_STREAM_PLAYBACK ? period : 1);
  if ((err = snd_pcm_sw_params(p, sw)) < 0) return std::unexpected(alsa_error(err, "stream set-up"));

  return std::make_unique<StreamCore>(std::move(*pcm), dir, cfg, period, buffer, std::move(data), std::move(error));
}

template <typename S>
constexpr SampleFormat format_of() {
  if constexpr (std::is_same_v<S, std::int8_t>) return SampleFormat::I8;
  else if constexpr (std::is_same_v<S, std::int16_t>) return SampleFormat::I16;
  else if constexpr (std::is_same_v<S, Int24>) return SampleFormat::I24;
  else if constexpr (std::is_same_v<S, std::int32_t>) return SampleFormat::I32;
  else if constexpr (std::is_same_v<S, std::uint8_t>) return SampleFormat::U8;
  else if constexpr (std::is_same_v<S, std::uint16_t>) return SampleFormat::U16;
  else if constexpr (std::is_same_v<S, float>) return SampleFormat::F32;
  else return SampleFormat::F64;
}

}  // namespace

template <typename S>
base::Result<Stream> build_input_stream(const Device& device, const StreamConfig& config,
                                        InputCallback<S> data, ErrorCallback error) {
  if (config.format != format_of<S>())
    return base::failf("stream of {} samples on a {} configuration", format_of<S>(), config.format);
  RawCallback raw;
  if constexpr (std::is_same_v<S, Int24>) {
    raw = [cb = std::move(data), scratch = std::vector<Int24>()](void* p, std::size_t n, const CallbackInfo& info) mutable {
      scratch.resize(n);
      const auto* words = static_cast<const unsigned char*>(p);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, words + 4 * i, 4);
        scratch[i].value = static_cast<std::int32_t>(w << 8) >> 8;
      }
      cb(std::span<const Int24>(scratch.data(), n), info);
    };
  } else {
    raw = [cb = std::move(data)](void* p, std::size_t n, const CallbackInfo& info) {
      cb(std::span<const S>(static_cast<const S*>(p), n), info);
    };
  }
  auto core = make_core(device, config, SND_PCM_STREAM_CAPTURE, std::move(raw), std::move(error));
  if (!core) return std::unexpected(core.error());
  return Stream(std::move(*core));
}

template <typename S>
base::Result<Stream> build_output_stream(const Device& device, const StreamConfig& config,
                                         OutputCallback<S> data, ErrorCallback error) {
  if (config.format != format_of<S>())
    return base::failf("stream of {} samples on a {} configuration", format_of<S>(), config.format);
  RawCallback raw;
  if constexpr (std::is_same_v<S, Int24>) {
    raw = [cb = std::move(data), scratch = std::vector<Int24>()](void* p, std::size_t n, const CallbackInfo& info) mutable {
      scratch.assign(n, Int24{});
      cb(std::span<Int24>(scratch.data(), n), info);
      auto* words = static_cast<unsigned char*>(p);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t w = static_cast<std::uint32_t>(scratch[i].value) & 0x00ffffffu;
        std::memcpy(words + 4 * i, &w, 4);
      }
    };
  } else {
    raw = [cb = std::move(data)](void* p, std::size_t n, const CallbackInfo& info) {
      cb(std::span<S>(static_cast<S*>(p), n), info);
    };
  }
  auto core = make_core(device, config, SND_PCM_STREAM_PLAYBACK, std::move(raw), std::move(error));
  if (!core) return std::unexpected(core.error());
  return Stream(std::move(*core));
}

#define TL_AUDIO_STREAMS(S)                                                                               \
  template base::Result<Stream> build_input_stream<S>(const Device&, const StreamConfig&, InputCallback<S>, \
                                                      ErrorCallback);                                      \
  template base::Result<Stream> build_output_stream<S>(const Device&, const StreamConfig&, OutputCallback<S>, \
                                                       ErrorCallback);
TL_AUDIO_STREAMS(std::int8_t)
TL_AUDIO_STREAMS(std::int16_t)
TL_AUDIO_STREAMS(Int24)
TL_AUDIO_STREAMS(std::int32_t)
TL_AUDIO_STREAMS(std::uint8_t)
TL_AUDIO_STREAMS(std::uint16_t)
TL_AUDIO_STREAMS(float)
TL_AUDIO_STREAMS(double)
#undef TL_AUDIO_STREAMS

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<StreamCore> core) : core_(std::move(core)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

base::Status Stream::play() {
  if (!core_) return base::fail("stream is closed");
  return core_->play();
}

base::Status Stream::pause() {
  if (!core_) return base::fail("stream is closed");
  return core_->pause();
}

StreamConfig Stream::config() const { return core_ ? core_->config() : StreamConfig{}; }

}  // namespace core::audio
