// Errands from the pages: `errand` {id, asks, install, transfer} (asynchronous) runs one-shot
// asks and at most one file transfer on a recent device with its saved password, over a
// connection of its own, and answers the host's replies in page form (app/viewer/
// errand_records.hpp); or a short code ("invalid_id", "invalid_ask", "no_password",
// "invalid_path", "not_saved", "host_too_old" or the failure's code).
#pragma once

#include <span>

#include "app/program/dispatch.hpp"

namespace app {

// The rows of the errand command.
[[nodiscard]] std::span<const dispatch::Command> errand_commands();

}  // namespace app
