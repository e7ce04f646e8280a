// The local path of what a file dialog of the page gave.
#pragma once

#include <filesystem>
#include <string_view>

namespace app::picked {

// The local path of a path text as a file dialog gave it: a "file://" URL without a host (or
// with "localhost") and an absolute path becomes the percent-decoded path; anything else is
// taken as it stands. Never fails.
[[nodiscard]] std::filesystem::path picked_path(std::string_view text);

}  // namespace app::picked
