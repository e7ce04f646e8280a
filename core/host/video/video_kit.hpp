// The session's video: the loop's stream and video control messages, the capture thread, the
// video sender and the rate-control task, plugged into a session kit.
#pragma once

#include <functional>

#include "core/host/video/capture_loop.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/session.hpp"

namespace core::host {

// The loop's handlers of the stream and video control messages (RequestKeyframe, Stream,
// ShowCursor, VideoAck, LocalCursor, DecodeStats, AutoFps, SelectDisplay, VideoCodecs,
// DatagramVideo, VideoLoss, FitScreen, AutoSize) in `h`. A session's screen fit is kept in its
// `screen_fit` slot, which the teardown drops.
void video_handlers(Handlers& h);

// The capture thread of a session: `capture_loop::run` on "tessaline-capture", telling the
// viewer ScreenUnavailable on lane 0 without waiting and the application the shared display.
[[nodiscard]] base::Result<CaptureThread> start_capture(CaptureStart start, capture_loop::CaptureHooks hooks = {});

// Fills `kit` with the session's video: the handlers above, the capture thread, the video
// sender and the rate-control task. `hooks` replace the real screen and encoder (tests).
void use_video(SessionKit& kit, capture_loop::CaptureHooks hooks = {});

}  // namespace core::host
