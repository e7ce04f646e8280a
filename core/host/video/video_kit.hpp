// The session's video part: the loop's stream and video control messages, the capture thread,
// the video sender and the rate-control task.
#pragma once

#include <optional>

#include "base/task_group.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/part.hpp"
#include "core/host/video/capture_loop.hpp"
#include "core/host/video/screen_fit.hpp"

namespace core::host {

// The capture thread of a session: `capture_loop::run` on "tessaline-capture", telling the
// viewer ScreenUnavailable on lane 0 without waiting and the application the shared display.
[[nodiscard]] base::Result<CaptureThread> start_capture(CaptureStart start, capture_loop::CaptureHooks hooks = {});

// Handles RequestKeyframe, Stream, ShowCursor, VideoAck, LocalCursor, DecodeStats, AutoFps,
// SelectDisplay, VideoCodecs, DatagramVideo, VideoLoss, FitScreen and AutoSize; starts the
// rate control, the video sender and the capture thread, and stops the first two (waiting for
// them). The screen fit made for the session is kept until the part goes (dropping it undoes it).
class VideoPart final : public SessionPart {
public:
  // `hooks` replace the real screen and encoder (tests).
  explicit VideoPart(capture_loop::CaptureHooks hooks = {}) : hooks_(std::move(hooks)) {}
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  capture_loop::CaptureHooks hooks_;
  std::optional<ScreenFit> fit_;
  std::optional<base::TaskGroup> tasks_;  // the rate control and the video sender
};

[[nodiscard]] PartMaker video_part(capture_loop::CaptureHooks hooks = {});

}  // namespace core::host
