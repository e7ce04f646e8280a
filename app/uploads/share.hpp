// Network-share storage for the upload steps: the server names a folder on the team's share as
// seen from a Unix computer; when that share is mounted here on a network file system the
// recording is copied into it. The copy grows "<name>.partial" beside the target (opened, seeked
// and written, never appended to: some network file systems refuse appends) and renames it into
// place only when it is whole and flushed, so an interrupted copy goes on at the partial file's
// length and a reader of the share never finds a half-written target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/uploads/steps.hpp"

namespace app::uploads {

inline constexpr std::size_t copy_buffer_size = 4u << 20;

// A mount point field of the mount table with every backslash and three octal digits replaced
// by the byte they stand for.
[[nodiscard]] std::string unescape_mount(std::string_view field);
// Whether the canonical folder `root` lies on a network file system by the mount table `table`
// (the deepest mount holding it decides; among equally deep ones the later line).
[[nodiscard]] bool network_mount(const std::filesystem::path& root, std::string_view table);
// Where to copy the recording the grant names ("unixRoot", "unixPath"), by the mount table at
// `mounts`: nothing when the path is not inside the root, the root is not a folder on a network
// file system, or the target's folder (as far as it exists) leads out of the root.
[[nodiscard]] std::optional<std::filesystem::path> smb_target(const nlohmann::json& grant,
                                                              const std::filesystem::path& mounts);
// Copies `size` bytes of `source` to `target`, going on from what "<target>.partial" holds.
// A target that is already a regular file of `size` bytes is left alone; the partial file and
// the target must be regular files (a link is never followed or replaced).
[[nodiscard]] base::Status copy_resuming(const std::filesystem::path& source, const std::filesystem::path& target,
                                         std::uint64_t size);

// The share's copy as the steps run it on the blocking pool: `copy_resuming` to the grant's
// target, or "no_folder_for_this_computer" when there is none.
[[nodiscard]] base::Status share_copy(const nlohmann::json& grant, const std::filesystem::path& source,
                                      std::uint64_t size, const std::filesystem::path& mounts);

// Copies `job`'s recording onto the share; on success `reconcile` is set and saved, and only the
// completion request remains. `registered` is the registration answer of the same call, which
// serves as the grant when it names the recording.
base::Task<base::Status> share_store(const StorageClient& storage, const RequestFn& request, const SaveFn& save,
                                     Job& job, const std::optional<nlohmann::json>& registered);

}  // namespace app::uploads
