// The pages' commands of the tray and of start at login: `tray_labels` {labels},
// `get_autostart` {} and `set_autostart` {enabled}.
#pragma once

#include <span>

#include "app/program/dispatch.hpp"
#include "app/tray/tray.hpp"

namespace app::dispatch {

template <>
struct ArgReader<tray::MenuLabels> {
  static base::Result<tray::MenuLabels> read(const nlohmann::json& v) { return tray::read_labels(v); }
};

}  // namespace app::dispatch

namespace app {

[[nodiscard]] std::span<const dispatch::Command> tray_commands();

}  // namespace app
