// The viewer's connect commands:
//   `viewer_connect` {id, password, remember, settings, autoSize, events, videoToken, grant, program}
//     (asynchronous): connects to a host by device ID and keeps the session (the host sizes its
//     picture to the screens when the page asks with `autoSize`); answers whether
//     its path is relayed, or "invalid_id", "cooldown", "cancelled", "saved_password_wrong" or
//     the failure's code;
//   `viewer_cancel_connect` {}: the attempt in flight, and every earlier one, ends "cancelled";
//     a running session stays;
//   `viewer_abandon` {token}: gives up the attempt or session of the page's video output `token`;
//   `viewer_cooldown` {}: the seconds left of the connect cooldown (0 with no wait).
//
// The newest attempt always wins: each one takes a number from `AppState.connect_attempt`, and
// cancels the earlier ones through `AppState.connect_generation`. Lock order: "recording lock",
// "viewer lock", "video out lock", "busy tone lock"; none is held across a wait.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"

namespace app {

// Gives a running viewer session's chat slot up if it still belongs to `token`.
void clear_viewer_chat(AppState& state, std::uint32_t token);

// This device's name as hosts see it: the machine's pretty name (from `state.machine_info`),
// else its host name; empty when neither says anything.
[[nodiscard]] std::string own_device_name(const AppState& state);

// The digits that the dial tone dials for `id`: decimal, without separators or leading zeros.
[[nodiscard]] std::string dial_digits(std::uint64_t id);

// The rows of the connect commands.
[[nodiscard]] std::span<const dispatch::Command> connect_commands();

}  // namespace app
