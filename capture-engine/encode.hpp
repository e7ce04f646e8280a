// Video encoding: settings, access units, the encoder interface (H264Encoder) and its
// GStreamer implementation (GstEncoder, "x264-gst"):
//   appsrc (BGRA) ! videoconvert ! x264enc ! Main profile ! h264parse ! byte-stream AUs ! appsink
// A picture goes in without a copy: the input buffer wraps its bytes read-only and keeps them
// alive until the pipeline is done with them. Access units leave through an unbounded queue filled on GStreamer's streaming thread. The
// pipeline's bus is watched: an encoder error ends that queue, so the next `encode` fails with
// "encode pipeline ended: <reason>".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "capture-engine/capture.hpp"

namespace capture {

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t keyint = 0;   // largest distance between keyframes, in frames
  bool show_pointer = false;  // as the source was opened; carried, not read
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

// One encoded access unit.
struct EncodedAu {
  std::vector<std::uint8_t> data;   // Annex-B bytes as h264parse delivered them
  // The output buffer's presentation time as the pipeline stamped it (x264enc keeps the steps
  // between pictures but shifts the whole time line by a fixed offset); zero when it has none.
  std::chrono::nanoseconds pts{0};
  bool keyframe = false;            // holds an IDR slice
};

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };

// An encoder driven once per captured picture. Used by one thread at a time.
class H264Encoder {
public:
  virtual ~H264Encoder() = default;

  // Pushes one picture and returns at most one finished access unit.
  virtual base::Result<std::optional<EncodedAu>> encode(const BgraFrame& frame) = 0;
  // Access units held back that can be handed out on demand.
  virtual std::vector<EncodedAu> drain() = 0;
  // The next finished access unit if one is waiting; never fails.
  virtual std::optional<EncodedAu> take_ready() = 0;
  // True while pictures pushed are still to be answered with a unit (take_ready gives it).
  [[nodiscard]] virtual bool owes_units() const { return false; }
  // Makes the next picture pushed a keyframe, with the stream headers repeated.
  virtual void force_keyframe() = 0;
  // Changes the target bitrate; true when the running encoder takes the change.
  virtual bool set_bitrate(std::uint32_t kbps) = 0;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual VideoCodec codec() const = 0;
};

// Width and height below 2 become 2 and odd ones are rounded up; fps 0 becomes 1 and above 60
// becomes 60; bitrate and keyint 0 become 1.
void normalize_settings(EncoderSettings& settings);

// The encoder pipeline's launch string for normalised settings.
std::string encoder_launch_string(const EncoderSettings& settings);

// True when the Annex-B bytes hold an IDR slice (NAL type 5) before any start code that has no
// byte after it. Buffers shorter than 4 bytes never do.
bool is_keyframe(std::span<const std::uint8_t> annexb);

class GstEncoder final : public H264Encoder {
public:
  // Normalises `settings` in place, then builds and starts the pipeline.
  static base::Result<std::unique_ptr<GstEncoder>> create(EncoderSettings& settings);
  ~GstEncoder() override;

  base::Result<std::optional<EncodedAu>> encode(const BgraFrame& frame) override;
  std::vector<EncodedAu> drain() override { return {}; }
  std::optional<EncodedAu> take_ready() override;
  [[nodiscard]] bool owes_units() const override;
  void force_keyframe() override;
  bool set_bitrate(std::uint32_t kbps) override;
  [[nodiscard]] std::string_view name() const override { return "x264-gst"; }
  [[nodiscard]] VideoCodec codec() const override { return VideoCodec::H264; }

  // The normalised settings; `bitrate_kbps` follows every bitrate change.
  [[nodiscard]] const EncoderSettings& settings() const { return settings_; }

  struct State;

private:
  GstEncoder(EncoderSettings settings, std::shared_ptr<State> state);
  EncoderSettings settings_;
  std::shared_ptr<State> s_;
};

// Builds the encoder for `codec`: H.264 gives a GstEncoder (normalising `settings` in place);
// any other codec fails with "<codec> encoding is not available on Linux" and builds nothing.
base::Result<std::unique_ptr<H264Encoder>> create_encoder_with_codec(EncoderSettings& settings, VideoCodec codec);

}  // namespace capture
