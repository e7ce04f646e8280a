// The program's host session kit: the session's defaults with every piece of the host's
// session plugged in (video, sound, …).
#pragma once

#include <memory>

#include "core/host/session.hpp"

namespace core::host {

// The kit the program's host runs its sessions with.
[[nodiscard]] std::shared_ptr<const SessionKit> full_kit();

}  // namespace core::host
