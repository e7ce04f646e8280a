// File names and folders, shared by both ends of a session, the errands and the application:
// safe local names for names that came from a peer, free paths in a folder, the user's
// standard folders, free space, and listings of host folders for the viewer's file browser.
//
// Nothing here keeps state. Every function is synchronous; callers on the runtime run the ones
// that touch the file system on its blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "proto/session_records.hpp"

namespace core::files {

// Longest name that `sanitize_name` gives, in characters (181 with a reserved name's "_").
inline constexpr std::size_t name_chars = 180;
// Longest name in bytes, so that the name with " (9999)" and ".part" after it still fits the
// 255 bytes of one name on the disk.
inline constexpr std::size_t name_bytes = 255 - 7 - 5;
// Rows of one listing at most.
inline constexpr std::size_t listing_limit = 5000;

// Text for the peer: invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A safe local name for a name that a peer sent: the last piece after any '/' or '\'; control
// characters, the invisible ones that reorder or hide text (the bidirectional controls
// U+202A-U+202E and U+2066-U+2069, U+200B-U+200F, U+FEFF) and '"*:<>?|' replaced by '_';
// white space and then dots trimmed at both ends; at most 180 characters and 243 bytes (cut
// at a character boundary); "file" when nothing is left, and "_" in front of a reserved device
// name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without an extension).
[[nodiscard]] std::string sanitize_name(std::string_view name);

// folder/name when nothing exists there, else the first free folder/"stem (n)ext" for n from 2
// to 9999; nothing when all are taken. A path whose metadata cannot be read (a dangling link
// included) counts as free. Creates nothing.
[[nodiscard]] std::optional<std::filesystem::path> unique_path(const std::filesystem::path& folder,
                                                               std::string_view name);

// The name for counter `n` (1 is the name itself, 2 to 9999 the numbered forms).
[[nodiscard]] std::string numbered_name(std::string_view name, unsigned n);
inline constexpr unsigned last_counter = 9999;

// Creates the folder and its missing parents (mode 0777 before the umask), then unique_path.
[[nodiscard]] std::optional<std::filesystem::path> new_download(const std::filesystem::path& folder,
                                                                std::string_view name);

// The user's standard folders; each is absent when it cannot be found.
struct UserDirs {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> downloads;
};
// Home from HOME, else the user database; desktop and downloads from the "DESKTOP" and
// "DOWNLOAD" entries of user-dirs.dirs in XDG_CONFIG_HOME (else ~/.config).
[[nodiscard]] UserDirs user_dirs();

// The "Tessaline" folder inside the downloads folder, else the home folder, else the system's
// temporary folder. Creates nothing.
[[nodiscard]] std::filesystem::path downloads_dir();

// Bytes available to unprivileged users on the file system that holds `path`; nothing when it
// reports no blocks or no fragment size (unknown, not zero); the system's error when the query
// fails.
[[nodiscard]] base::Result<std::optional<std::uint64_t>> free_space(const std::filesystem::path& path);

// Opens `path` for reading as a file whose contents go elsewhere (to a peer, into a copy):
// read-only, close-on-exec, plus `flags` (O_NOFOLLOW where links are refused). Only a regular
// file is kept: the open itself never waits, since a FIFO without a writer would otherwise hold
// the thread for good, and a device or socket that a peer names has no contents to send. A path
// that is a device when looked at is not opened at all. The kind is checked on the open file,
// which is handed back in blocking mode.
// Fails with the system's error when the path does not open, with "is a folder" (EISDIR) for a
// folder and with "not a regular file" (ENXIO) for anything else; `not_regular` tells both.
[[nodiscard]] base::Result<base::Fd> open_regular(const std::filesystem::path& path, int flags = 0);
// Whether `open_regular` failed because the path holds no regular file (a folder included).
[[nodiscard]] bool not_regular(const base::Error& e);

// True for '//', '\\', '/\' and '\/' at the start and for the '\??\' prefix. Text only.
[[nodiscard]] bool is_network_path(std::string_view path);

// The starting listing: home, desktop and downloads when known, then "/".
[[nodiscard]] proto::DirListing roots();

// A listing of the folder: folders first, each group by lower-cased name, at most 5000 rows.
// Never fails: network paths give the error "not_allowed", an unreadable folder the system's
// message. The empty path gives `roots()`.
[[nodiscard]] proto::DirListing list_dir(std::string_view path);

// Whether something is at `p`, a link counted by what it points to.
[[nodiscard]] bool taken(const std::filesystem::path& p);

}  // namespace core::files
