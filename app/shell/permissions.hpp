// Which page may call which command. Program commands (plain names) may be called by every
// window, but only from our own embedded pages; shell and extension commands ("plugin:<name>|
// <command>") pass only when their row (commands.hpp) grants them to the calling window's label.
#pragma once

#include <string_view>

#include "app/shell/commands.hpp"
#include "base/error.hpp"

namespace app::shell {

// Checks one call before it runs. `origin` is the calling page's origin ("<scheme>://localhost"
// for an embedded page), `own_origin` the origin the embedded pages are served from. A refusal
// is "Command <name> not allowed by ACL".
[[nodiscard]] base::Status check_permission(std::string_view command, std::string_view label,
                                            std::string_view origin, std::string_view own_origin);

// True when `grant` covers the window labelled `label`.
[[nodiscard]] bool granted(Grant grant, std::string_view label);

// True when `label` matches `pattern`, in which "*" stands for any run of characters.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace app::shell
