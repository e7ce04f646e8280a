// What becomes of a recording's file once it has left the registry: kept under an incomplete
// name, or deleted. These run without any lock; no one else writes to the file any more.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/recording/registry.hpp"
#include "base/error.hpp"
#include "core/record/sink.hpp"

namespace app::recording {

// Whether the open file holds a byte; false when its size cannot be read.
[[nodiscard]] bool file_has_bytes(const core::rec::FileSink& file);

// Renames the closed recording at `path` to the first free "<stem>-incomplete.<ext>" (then
// "-incomplete-2" … "-incomplete-999"): a hard link, else a copy readable by its owner only;
// then deletes the first name. The new path, or none when no copy could be made (the file stays
// under its first name).
std::optional<std::filesystem::path> keep_incomplete(const std::filesystem::path& path, const FileOps& ops);

// The last step once the incomplete copy exists: deletes `path` (a failure leaves both files).
std::filesystem::path finish_incomplete(const std::filesystem::path& path, const std::filesystem::path& copy,
                                        const FileOps& ops);

// Closes the file and deletes `path`; a file already gone counts as removed.
base::Status remove_unconfirmed_recording(std::unique_ptr<core::rec::FileSink> file,
                                          const std::filesystem::path& path, const FileOps& ops);

// Flushes the file (a failure is only logged at debug level), closes it and keeps it as
// incomplete.
std::optional<std::filesystem::path> close_as_incomplete(std::unique_ptr<core::rec::FileSink> file,
                                                         const std::filesystem::path& path, const FileOps& ops);

}  // namespace app::recording
