// Replacing the running AppImage, and finding out whether it can be replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/updater/download.hpp"
#include "base/error.hpp"

namespace app::updater {

enum class Mode {
  Silent,  // download, check and install without asking, then restart
  Manual,  // only announce the version
};
[[nodiscard]] std::string_view name_of(Mode m);

// The AppImage named by the environment's APPIMAGE, when set and not empty.
[[nodiscard]] std::optional<std::filesystem::path> appimage();

// Silent when `image` names a file in a folder this process may create files in: the probe
// ".tessaline-update-{pid}" is made there exclusively, closed and removed again. Manual without
// an image, without a folder, or when the probe cannot be made (a leftover one included).
[[nodiscard]] Mode mode_for(const std::optional<std::filesystem::path>& image);
// The mode of the running program (`mode_for(appimage())`).
[[nodiscard]] Mode mode();

// Replaces `target` with `bytes`: an exclusive temporary file beside it is written, flushed to
// disk, made 0755 and renamed over it, then the folder is flushed. On a failure the temporary
// file is removed and `target` is left as it was. Fails with "install {target}: {why}".
[[nodiscard]] base::Status install_file(const std::filesystem::path& target, std::string_view bytes);

// Checks `bytes` against the release's signature under `key` once more, then installs them
// over `target`.
[[nodiscard]] base::Status install(const Release& release, const PublicKey& key, std::string_view bytes,
                                   const std::filesystem::path& target);

}  // namespace app::updater
