// The shortcut commands: `create_program_shortcut` (the main page's shortcut dialog),
// `remove_program_shortcut` and `program_shortcuts`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/program/dispatch.hpp"

namespace app::shortcut {

// The picture of an "icon" argument: standard Base64 (padding required, no white space) after
// the first ";base64,"; none without one or when that does not decode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> icon_bytes(std::string_view icon);

[[nodiscard]] std::span<const dispatch::Command> shortcut_commands();

}  // namespace app::shortcut
