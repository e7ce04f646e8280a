// The support screen's view in the application state, and the claim that tells the account
// server this host's device ID for the pending invitation.
//
// Locks: "support lock" (the view) and "invite lock" (the pending code) are never held together
// and never across a request or an emit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "app/support/desk.hpp"
#include "app/support/view.hpp"
#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app {
struct AppState;
}

namespace app::support {

inline constexpr std::chrono::seconds claim_timeout{15};
inline constexpr const char* brand_event = "support-brand";

// The state's desk, or the program's.
[[nodiscard]] const LinkDesk& desk_of(const AppState& state);

// The program's own desk: the tray's `show_main`, the title of the window "main", and the
// executor the program's set-up runs the lookups on.
[[nodiscard]] LinkDesk program_desk(asio::any_io_executor executor);

// Stores the view (or none), sets the main window's title to the brand's name (or
// "Tessaline") and emits "support-brand" with the view or null.
void show_support(shell::Application& app, std::optional<SupportView> view);

// Claims the pending invitation for device `id`: false without a request while the terms are
// open or no code is pending. The code is taken out for the request; no answer, 429 or 5xx put
// it back (unless a newer one is pending), any other refusal drops it. True for a 2xx.
[[nodiscard]] base::Task<bool> claim_invite(AppState& state, std::uint64_t id);

// Marks the view, if any, delivered and emits it.
void mark_delivered(shell::Application& app);

}  // namespace app::support
