// The viewer page's picture and sound commands.
//
// The video road's end at the page (app/viewer/video_relay.hpp):
//   `viewer_video_pull` {token, seq} (asynchronous): every record waiting for the page, as one
//     binary answer (each record preceded by its length, u32 LE); "ended", "stale" or "idle";
//   `viewer_video_keyframe` {token}: asks the running session for a keyframe, unlimited; false
//     when `token` is not the current session's video output;
//   `viewer_video_shown` {stamp}: the first picture after a connect sends that connect's report;
//     answers the picture hold in ms that keeps the pictures with the sound (0 without session);
//   `viewer_decode_stats` {queue, fps, decodeMs}: the page's decoder figures to the host;
//   `viewer_hold` {on}: the hold wanted for the session, applied to the running one.
//
// What the viewer sees and hears; each sends one message to the running session, if any, and
// answers null (also while the session is held):
//   `viewer_set_stream` {settings, autoSize}, `viewer_set_video_codecs` {hevc},
//   `viewer_request_keyframe` {}, `viewer_select_display` {x, y}, `viewer_fit_screen` {height},
//   `viewer_device_screen` {width, height}, `viewer_phone_turn` {portrait},
//   `viewer_phone_scale` {on}, `viewer_set_cursor` {on};
//   `viewer_set_host_audio` {on}: also a "sound" history event, and the session's sound flag
//     when on;
//   `viewer_set_volume` {volume}: the session's playback volume, clamped into 0..1;
//   `viewer_set_mic` {on}: a "microphone" history event, the session's microphone flag when
//     on, and the session's microphone on or off;
//   `viewer_disconnect` {token}: ends the session and the video output of `token`; a foreign
//     token changes nothing.
#pragma once

#include <span>

#include "app/program/dispatch.hpp"

namespace app {

// The rows of the picture and sound commands.
[[nodiscard]] std::span<const dispatch::Command> video_commands();

}  // namespace app
