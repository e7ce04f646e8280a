// The embedded asset table of the program's pages (generated from the page build).
#pragma once

#include "app/shell/assets.hpp"

namespace app::shell {

[[nodiscard]] const AssetTable& program_pages();

}  // namespace app::shell
