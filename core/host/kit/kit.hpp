// The program's host sessions: every part of the host's session (video, sound, clipboard, …) in
// the order the sessions start them, and the errand server.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/host/session/session.hpp"
#include "core/services/desktop/host_apps.hpp"

namespace core::host {

// The parts of the program's sessions, in start order (they stop in the reverse order): files,
// clipboard, video, sound, chat and notices, printing, app-only mode, management. `refused`
// names the files that a download never sends (the device key); the grant file is refused anyway.
// Printing is offered when `print_available` says the host can print; app-only mode lists and
// opens the host's programs `apps`.
[[nodiscard]] Parts program_parts(std::vector<std::filesystem::path> refused, std::function<bool()> print_available,
                                  std::shared_ptr<host_apps::Apps> apps);

// The kit the program's host runs its sessions with: the parts above, and the errand server,
// which never fetches the `refused` files either. Both share the host's installed programs; the
// errand server holds the host's update searches.
[[nodiscard]] std::shared_ptr<const SessionKit> full_kit(std::vector<std::filesystem::path> refused = {});

}  // namespace core::host
