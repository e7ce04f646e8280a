// The program's host session kit: the session's defaults with every piece of the host's
// session plugged in (video, sound, …).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/host/session/session.hpp"

namespace core::host {

// The kit the program's host runs its sessions with. `refused` names the files that neither a
// download nor an errand ever sends (the device key); the grant file is refused anyway.
[[nodiscard]] std::shared_ptr<const SessionKit> full_kit(std::vector<std::filesystem::path> refused = {});

}  // namespace core::host
