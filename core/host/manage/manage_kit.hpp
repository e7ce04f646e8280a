// The host session's management requests: the viewer's Manage messages are checked against the
// rights the session offers, run as management jobs, or (a restart) carried out by the loop
// itself after a reconnect grant, with the restart step watching for the host's kick.
#pragma once

#include <cstdint>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/host/session/session.hpp"
#include "core/services/manage/power.hpp"

namespace core::host {

// What the session's management uses of the system; the program's defaults when empty.
struct ManageParts {
  manage::PowerSeams power;
};

// The restart step: restarts the computer unless `kick` moves past `seen` (the host stops or
// sends the viewer away) during the countdown. Blocks; runs on the blocking pool.
[[nodiscard]] base::Status restart_step(base::Watch<std::uint64_t> kick, std::uint64_t seen,
                                        const manage::PowerSeams& power = {});

// Plugs the Manage handler into the kit.
void use_manage(SessionKit& kit, ManageParts parts = {});

}  // namespace core::host
