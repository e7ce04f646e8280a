// The heart of the host's video, on the capture thread: takes pictures from one open screen
// source at a paced rate, shrinks them to an encodable size, encodes them and hands every
// access unit to the session on the stream or the datagram path. It repeats the last picture
// for a while when the screen stands still, stops encoding while acknowledgements fall too far
// behind, forces keyframes on request and after losses, follows bitrate changes and rebuilds an
// encoder that ignores its bitrate. It never waits on a path: a full path loses the unit and
// recovery goes through a keyframe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::host::capture_loop {

// The picture size the encoder gets for a W x H picture under the height limit `max_height`
// (0: none): the shorter side limited, even sides, at most 4096 a side and 36 864 macroblocks.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> encode_size(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t max_height);

// The bitrate an encoder is made with: the asked one, at most 0.48 bit per pixel per frame.
[[nodiscard]] std::uint32_t encoder_bitrate(std::uint32_t asked_kbps, std::uint32_t fps, std::uint32_t width,
                                            std::uint32_t height);

using EncoderMaker = std::function<base::Result<std::unique_ptr<capture::H264Encoder>>(capture::EncoderSettings&,
                                                                                      capture::VideoCodec)>;
// The capture engine's encoder.
[[nodiscard]] EncoderMaker real_encoder();

// The codec last announced on each path: index 0 the stream, 1 datagrams.
using Announced = std::array<proto::VideoCodec, 2>;

// What one run of the loop starts from: the open source and copies taken at the attempt's start.
struct EncodeStart {
  std::unique_ptr<capture::CaptureSource> source;
  proto::StreamSettings settings;
  bool show_cursor = true;
  std::optional<std::pair<std::int32_t, std::int32_t>> display;
  std::optional<Region> region;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> window;
};

// What the loop works with for the whole capture thread.
struct EncodeEnv {
  CaptureShared& shared;
  capture_shared::VideoOut& out;
  outbox::LaneSender<proto::HostMsg>& control;
  Announced& announced;
  EncoderMaker make_encoder;
};

// Runs one source: true to restart with a new source, false to stop, or the error that ended it.
[[nodiscard]] base::Result<bool> encode_loop(EncodeStart start, EncodeEnv& env);

}  // namespace core::host::capture_loop
