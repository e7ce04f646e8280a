// Whole-file replacement for small private state files: the new content goes to a temporary
// sibling created exclusively with mode 0600, is flushed to storage and then renamed over the
// target, and the folder is flushed after the rename, so a reader (or a restart after a power
// cut) sees either the old file or the new one, never a part of either. The folder flush comes
// after the file is already in place: its failure is logged (once per process), not returned.
// Folders made for the file are 0700. Temporary siblings left by a writer that was killed are removed by the next
// replacement of the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace base::private_file {

// Writes `bytes` as the complete new content of `path`, creating missing parent folders. On
// failure the error of the failing step is returned and the target keeps its old content (or
// stays absent); no temporary file is left behind, and a file that was already at the
// temporary name (so the writer did not make it) stays. The writer takes no lock: each owner of a
// file serialises its own writes.
[[nodiscard]] Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
[[nodiscard]] Status write(const std::filesystem::path& path, std::string_view text);

// Like `write`, but only when `path` does not exist yet: when it does, nothing changes and the
// error carries std::errc::file_exists. The file appears whole or not at all.
[[nodiscard]] Status create(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Keeping a broken state file for the user, beside it, before the program writes over it.
// The name is "<path>.bad-<unix seconds>", or with "-1", "-2" … after it when that name is
// taken; nothing already there is ever replaced.
[[nodiscard]] std::filesystem::path aside_name(const std::filesystem::path& path, std::uint64_t unix_seconds,
                                               unsigned attempt);
// Writes `bytes` (what was read of the broken file `path`) owner-only under the first free aside
// name; yields that name. Fails with the first error other than a taken name, or with
// std::errc::file_exists when a hundred names are taken.
[[nodiscard]] Result<std::filesystem::path> keep_aside(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint64_t unix_seconds);
// Moves `path` itself (a file that cannot be read, or a folder in its place) to the first free
// aside name and makes it owner-only; yields that name. Fails as `keep_aside` does.
[[nodiscard]] Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::uint64_t unix_seconds);

// Creates `dir` and its missing parents with mode 0700 (folders that exist keep their mode),
// flushing each parent that gained a folder (as far as it can: see above).
[[nodiscard]] Status make_dirs(const std::filesystem::path& dir);

// Flushes a folder's entries (a rename or create in it) to storage.
[[nodiscard]] Status sync_dir(const std::filesystem::path& dir);

// Flushes the folder after a change in it that has already happened (a rename, a new entry).
// The change stands either way, so a failure only costs its durability across a power cut: it is
// logged once per process and not returned.
void flush_after_change(const std::filesystem::path& dir);

// One replacement in progress, for callers that need the steps apart. `write` above is
// create, write, commit. Until commit succeeds the target is untouched; dropping an
// uncommitted replacement removes its temporary file.
class Pending {
public:
  // Creates the parent folders and the exclusive temporary sibling of `target`.
  [[nodiscard]] static Result<Pending> create(const std::filesystem::path& target);

  Pending(Pending&& o) noexcept;
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  // Appends bytes to the temporary file.
  [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);
  // Flushes to storage, closes, renames over the target and flushes the folder (a failure of
  // that last step is logged, not returned).
  [[nodiscard]] Status commit();
  // The same, but fails with std::errc::file_exists (and leaves the target alone) when the
  // target exists.
  [[nodiscard]] Status commit_new();

  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }

private:
  Pending(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();
  [[nodiscard]] Status finish(bool replace);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace base::private_file
