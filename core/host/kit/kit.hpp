// The program's host sessions: every part of the host's session (video, sound, clipboard, …) in
// the order the sessions start them, and the errand server.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/host/session/session.hpp"

namespace core::host {

// The parts of the program's sessions, in start order (they stop in the reverse order): files,
// clipboard, video, sound, chat and notices, printing, app-only mode, management. `refused`
// names the files that a download never sends (the device key); the grant file is refused anyway.
// Printing is offered when `print_available` says the host can print.
[[nodiscard]] Parts program_parts(std::vector<std::filesystem::path> refused, std::function<bool()> print_available);

// The kit the program's host runs its sessions with: the parts above, and the errand server,
// which never fetches the `refused` files either.
[[nodiscard]] std::shared_ptr<const SessionKit> full_kit(std::vector<std::filesystem::path> refused = {});

}  // namespace core::host
