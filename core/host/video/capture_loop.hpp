// The capture thread of a host session: refuses desktops it cannot capture, then repeats
// capture attempts (open a screen source, announce the displays, run the encode loop on it)
// until the session stops it. Failed attempts are retried with a short back-off for as long as
// the session lasts; after the third failure in a row the viewer is told the screen is
// unavailable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "capture-engine/capture.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/host/video/encode_loop.hpp"
#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::host::capture_loop {

// One display as the capture engine describes it.
struct DisplayInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// The displays in wire form; `current` marks the one whose origin is the source's rectangle's.
[[nodiscard]] std::vector<proto::DisplayEntry> display_entries(const std::vector<DisplayInfo>& displays,
                                                              const std::optional<capture::DisplayRect>& rect);

using Origin = std::optional<std::pair<std::int32_t, std::int32_t>>;

// What the thread can be given instead of the real screen, encoder and waits.
struct CaptureHooks {
  // Opens a source; by default the capture engine's, run on the thread's own runtime.
  std::function<base::Result<std::unique_ptr<capture::CaptureSource>>(const capture::CaptureOptions&)> open;
  EncoderMaker make_encoder;
  // Waits one back-off step; by default sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The thread body; returns when the session sets `stop` or the encode loop finds its paths
// closed.
void run(std::shared_ptr<CaptureShared> shared, capture_shared::VideoOut out, outbox::LaneSender<proto::HostMsg> control,
         std::function<void()> on_unavailable, std::function<void(Origin)> on_display, CaptureHooks hooks = {});

}  // namespace core::host::capture_loop
