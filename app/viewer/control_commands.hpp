// The viewer's control commands, through which the session's page drives the host. Each one
// turns its arguments into one message for the running session and answers null at once; with
// no session it does nothing. Answers of the host (window and program lists, text focus,
// management results) come later as the session's page events.
//   `viewer_input` {event}: one input event; counted into the session's record first, also with
//     no session or when the message is dropped;
//   `viewer_ctrl_alt_del` {};
//   `viewer_list_windows` {}, `viewer_show_window` {id}, `viewer_list_apps` {},
//   `viewer_open_app` {id}, `viewer_app_only` {on}, `viewer_quit_shown` {};
//   `viewer_watch_text_focus` {};
//   `viewer_manage` {id, action, target, args}: a management request, "unknown_action" or
//     "bad_target" when the action cannot be made (whether or not a session runs);
//   `viewer_note` {kind, value}: a line of the page about itself in the program's log.
//
// While the session is held, input, Ctrl+Alt+Del and management requests are dropped unsent
// (the handle's hold rule); the window and program commands still reach the host.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/program/dispatch.hpp"
#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace app {

// The management request for a page's action, target and args: exact action names; fails with
// "unknown_action" or "bad_target".
[[nodiscard]] base::Result<proto::ManageAction> manage_action(std::string_view action,
                                                              const std::optional<std::string>& target,
                                                              const std::optional<std::string>& args);

// The rows of the control commands.
[[nodiscard]] std::span<const dispatch::Command> control_commands();

}  // namespace app
