#include "core/sound/capture.hpp"

#include "base/log.hpp"
#include "core/sound/device.hpp"
#include "core/sound/thread.hpp"

namespace core::audio {

std::string Source::debug() const {
  if (kind == Kind::System) return "System";
  if (!name) return "Microphone(None)";
  return fmt::format("Microphone(Some({}))", quoted(*name));
}

PacketFormat PacketFormat::derive(std::uint32_t device_rate, std::size_t device_channels) {
  PacketFormat f;
  std::uint64_t r = 1;
  while (r < 65536 && std::uint64_t{device_rate} >= 88200 * r) r *= 2;
  f.decimation = static_cast<std::uint32_t>(r);
  f.out_rate = device_rate / f.decimation;
  f.out_channels = device_channels <= 1 ? 1 : 2;
  f.frames_per_packet = f.out_rate / 50;
  return f;
}

Packer::Packer(PacketSink sink, std::size_t in_channels, std::uint32_t device_rate)
    : sink_(std::move(sink)), in_channels_(in_channels),
      fmt_(PacketFormat::derive(device_rate, in_channels)),
      frame_(std::max<std::size_t>(in_channels, 1)) {
  buffer_.reserve(fmt_.out_channels * fmt_.frames_per_packet);
}

void Packer::add_frame() {
  const std::size_t out_ch = fmt_.out_channels;
  if (fmt_.decimation > 1) {
    for (std::size_t c = 0; c < out_ch; ++c) sums_[c] += frame_[c];
    if (++pending_ < fmt_.decimation) return;
    const auto d = static_cast<std::int32_t>(fmt_.decimation);
    for (std::size_t c = 0; c < out_ch; ++c) {
      buffer_.push_back(static_cast<std::int16_t>(sums_[c] / d));
      sums_[c] = 0;
    }
    pending_ = 0;
  } else {
    for (std::size_t c = 0; c < out_ch; ++c) buffer_.push_back(frame_[c]);
  }
  if (buffer_.size() < out_ch * fmt_.frames_per_packet) return;
  Packet p;
  p.sample_rate = fmt_.out_rate;
  p.channels = static_cast<std::uint16_t>(out_ch);
  p.data = encode_from(buffer_, out_ch, step_index_);
  buffer_.clear();
  sink_(std::move(p));
}

namespace {

template <typename S>
base::Result<AnyStream> build_with(const Device& device, const StreamConfig& config, PacketSink sink) {
  auto packer = std::make_shared<Packer>(std::move(sink), config.channels, config.rate);
  return build_input_stream<S>(
      device, config, [packer](std::span<const S> samples, const CallbackInfo&) { packer->push(samples); },
      [](const std::string& e) { base::log::warn("[audio] capture error: {}", e); });
}

}  // namespace

base::Result<AnyStream> start_capture_stream(const Device& device, const StreamConfig& config, PacketSink sink) {
  base::Result<AnyStream> stream = base::fail("");
  switch (config.format) {
    case SampleFormat::I8: stream = build_with<std::int8_t>(device, config, std::move(sink)); break;
    case SampleFormat::I16: stream = build_with<std::int16_t>(device, config, std::move(sink)); break;
    case SampleFormat::I24: stream = build_with<Int24>(device, config, std::move(sink)); break;
    case SampleFormat::I32: stream = build_with<std::int32_t>(device, config, std::move(sink)); break;
    case SampleFormat::U8: stream = build_with<std::uint8_t>(device, config, std::move(sink)); break;
    case SampleFormat::U16: stream = build_with<std::uint16_t>(device, config, std::move(sink)); break;
    case SampleFormat::F32: stream = build_with<float>(device, config, std::move(sink)); break;
    case SampleFormat::F64: stream = build_with<double>(device, config, std::move(sink)); break;
    case SampleFormat::I64:
    case SampleFormat::U24:
    case SampleFormat::U32:
    case SampleFormat::U64: return base::failf("unsupported capture sample format {}", config.format);
  }
  if (!stream) return stream;
  if (auto played = stream->play(); !played) return std::unexpected(played.error());
  return stream;
}

base::Result<AnyStream> open_capture(const Source& source, PacketSink sink) {
  auto host = Host::default_host();
  if (!host) return std::unexpected(host.error());
  std::optional<Device> device;
  base::Result<StreamConfig> config = base::fail("");
  if (source.kind == Source::Kind::System) {
    device = monitor_device(*host);
    if (!device) return base::fail("system sound needs a monitor input device on Linux");
    config = base::with_context(device->default_input_config(), "monitor config");
  } else {
    device = input_device(*host, source.name);
    if (!device) return base::fail("no input device");
    config = base::with_context(device->default_input_config(), "input config");
  }
  if (!config) return std::unexpected(config.error());
  auto stream = start_capture_stream(*device, *config, std::move(sink));
  if (!stream) return stream;
  base::log::info("[audio] capturing {} ({}) {} Hz {} ch", source.debug(), device_name(*device).value_or(""),
                  config->rate, config->channels);
  return stream;
}

void close_stream(AnyStream stream) {
  if (!stream) return;
  if (auto paused = stream.pause(); !paused) base::log::info("[audio] stopping a stream: {}", paused.error());
  // Leaving scope releases the stream.
}

base::Result<Capture> Capture::start_impl(Source source, PacketSink sink) {
  StartSlot<base::Status> result;
  base::Thread thread;
  try {
    // Shared, not moved in: the thread body must be copyable.
    auto job = std::make_shared<std::pair<Source, PacketSink>>(std::move(source), std::move(sink));
    auto sender = std::make_shared<StartSlot<base::Status>::Sender>(result.sender());
    thread = base::Thread("tessaline-audio-in", [job, sender](std::stop_token stop) {
      auto tx = std::move(*sender);  // gone with this body: the starter stops waiting
      auto stream = open_capture(job->first, std::move(job->second));
      if (!stream) {
        tx.send(std::unexpected(stream.error()));
        return;
      }
      tx.send(base::Status{});
      // Captures until the capture is dropped (or the start is given up).
      wait_for_stop(stop);
      close_stream(std::move(*stream));
    });
  } catch (const std::system_error& e) {
    return base::fail(e.code());
  }
  auto got = result.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!got || !*got) {
    // Waits for an opening still under way to end, then for its stream to close.
    thread.reset();
    if (!got) return base::fail("audio capture did not start");
    return std::unexpected(got->error());
  }
  return Capture(std::move(thread));
}

}  // namespace core::audio
