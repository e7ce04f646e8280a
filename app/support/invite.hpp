// A support invitation from its link to its delivery: the lookup that shows it, the user's
// answer to the organisation's terms, and the delivery of this host's device ID (incoming
// connections turned on, the host started, the claim made now or at the next online report).
#pragma once

#include <span>
#include <string>

#include "app/program/dispatch.hpp"
#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app::support {

// Looks the invitation `code` up and shows it, unless a newer lookup started meanwhile; an
// invitation without terms goes on to its delivery.
[[nodiscard]] base::Task<> open_invite(shell::Application& app, std::string code);

// Turns incoming connections on (saved) and starts the host when they were off, leaving the
// claim to the host's online report; otherwise claims at once for the online device ID.
[[nodiscard]] base::Task<> deliver_invite(shell::Application& app);

// "support_info", "support_close", "support_agree", "support_decline".
[[nodiscard]] std::span<const dispatch::Command> support_commands();

}  // namespace app::support
