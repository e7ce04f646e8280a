// The page bridge (frontend/src/lib/shell/bridge.js), built into the program.
#pragma once

#include <string>
#include <string_view>

namespace app::shell {

// The script run at the start of every page of the window labelled `label`.
[[nodiscard]] std::string bridge_script(std::string_view label);

}  // namespace app::shell
