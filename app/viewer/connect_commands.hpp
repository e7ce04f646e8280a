// The viewer's connect commands: `viewer_cooldown` {} answers the seconds left of the connect
// cooldown at the current time (0 with no wait).
#pragma once

#include <span>

#include "app/dispatch.hpp"

namespace app {

// The rows of the connect commands.
[[nodiscard]] std::span<const dispatch::Command> connect_commands();

}  // namespace app
