// The pages' commands of the host's windows: the host's chat (open the window, send a line, the
// lines so far), the host's microphone for the viewer, and the glow page's errand notices.
#pragma once

#include <span>

#include "app/program/dispatch.hpp"

namespace app {

[[nodiscard]] std::span<const dispatch::Command> host_window_commands();

}  // namespace app
