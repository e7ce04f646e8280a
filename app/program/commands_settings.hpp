// The settings commands of the pages: `get_settings` and the setters, each of which changes one
// field under the "settings lock", writes "settings.json" and, for some, tells the part of the
// program that acts on it. `save_settings` is also how other parts persist their changes.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "base/error.hpp"

namespace app {

// Writes the current settings to "settings.json". Saves run one at a time under the "settings
// save lock", each writing the record as it stood when it took its copy. The caller must not
// hold the "settings lock". The error is the failed file operation's text.
[[nodiscard]] base::Status save_settings(AppState& state);

// The settings as the pages see them: camelCase keys in a fixed order, without the password
// and the fields kept for the program only.
[[nodiscard]] nlohmann::ordered_json settings_view(const Settings& settings, const std::optional<std::string>& email);

// The rows of the settings commands.
[[nodiscard]] std::span<const dispatch::Command> settings_commands();

}  // namespace app
