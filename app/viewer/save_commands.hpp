// Saving what the pages made into the program's downloads folder, and showing it:
//   `save_text_download` {name, text}: a JSON, CSV or text export; the saved file's path;
//   `save_screenshot` (raw body: PNG bytes; header "x-partner": the host's ID, optional): the
//     picture as "Tessaline [<partner> ]<date>.png", with the shutter sound and a count in the
//     running viewer session's history entry; the saved file's path;
//   `reveal_download` {path}: shows the file in the file manager, or (null) opens the folder;
//   `downloads_folder`: the folder's path (which need not exist yet).
// Refusals answer "unknown"; file-system failures the system's text. A file never replaces
// another: it is created exclusively, under the next free name when its name was taken meanwhile,
// and a write that fails removes what it created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/program/dispatch.hpp"
#include "base/error.hpp"

namespace app {

inline constexpr std::size_t max_saved_text = 52'428'800;

// Whether a page may save a text under `name`: an extension json, csv or txt (any case), no
// reserved device name before the first dot, and a stem that is not blank.
[[nodiscard]] bool text_name_allowed(std::string_view name);

// Picks a free path for a name in a folder (`core::files::unique_path`).
using PathPicker = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&, std::string_view)>;

// Creates a new file for `name` in `folder` (which must exist) and writes `bytes` into it. The
// path comes from `pick`; when something appeared there meanwhile, the next free one is taken.
// Fails with "unknown" when no name is free, with the system's text when the file cannot be made
// or written (and then no file is left).
[[nodiscard]] base::Result<std::filesystem::path> save_new_file(const std::filesystem::path& folder,
                                                                std::string_view name,
                                                                std::span<const std::uint8_t> bytes,
                                                                const PathPicker& pick);

// The file name of a screenshot: "Tessaline <partner digits> <date>.png", without a partner
// when the header is absent, holds anything but visible ASCII and tabs, or has no digits.
[[nodiscard]] std::string screenshot_name(std::optional<std::string_view> partner, std::string_view date);

// The rows of the save commands.
[[nodiscard]] std::span<const dispatch::Command> save_commands();

}  // namespace app
