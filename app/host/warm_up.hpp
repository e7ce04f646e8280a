// What the first session would otherwise pay for at its start, done once in the background when
// the host starts: GStreamer's plugin registry (a scan of every plugin for a new user) and the
// encoder's plugins, and ALSA's configuration with the speaker's probe the connected chime needs.
#pragma once

#include "base/asio.hpp"

namespace app {

struct AppState;

// Starts the warm-up on the blocking pool under the host's tasks, on the host's executor; once
// per process.
void warm_up_host(AppState& state, const asio::any_io_executor& executor);

}  // namespace app
