// Desktop shortcuts that open one program of a remote device: the folders they use, their
// record in "shortcuts.json", the desktop entries and icons they are made of, and the program
// link their entries open.
//
// Creation and removal take one lock, so two of them never interleave their reading and writing
// of the record. Files the program did not write are never replaced or deleted: a desktop entry
// name taken by such a file gets " (2)", " (3)" … and removal unlinks only recorded regular files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace app::shortcut {

struct Places {
  std::filesystem::path applications;            // the user's applications-menu folder
  std::filesystem::path config;                  // holds "shortcuts.json" and "icons"
  std::optional<std::filesystem::path> desktop;  // the user's desktop folder, when there is one
};

// The folders for the program whose configuration folder is `config`, read from the
// environment (XDG_DATA_HOME, XDG_CONFIG_HOME, HOME) and the user's "user-dirs.dirs". Fails with
// "unknown path" when neither the data folder nor the home folder can be found.
[[nodiscard]] base::Result<Places> places_for(const std::filesystem::path& config);

struct Shortcut {
  std::string id;
  std::string program;
  std::string label;
  std::vector<std::string> files;  // the entries written, the applications-menu entry first
  bool dock = false;

  bool operator==(const Shortcut&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Shortcut& s);

// The key naming a shortcut's icon folder and applications-menu entry: 16 hexadecimal digits of
// the FNV-1a hash of the id, a zero byte and the lower-cased program.
[[nodiscard]] std::string key(std::string_view id, std::string_view program);

// The entry's displayed name (and desktop file name) for a label: no control characters or
// characters that cannot stand in a file name, white space runs made one space, no dots at the
// ends, at most 80 characters; "Tessaline" when nothing is left.
[[nodiscard]] std::string file_name(std::string_view label);

// "tessaline://app/<id>/<program>", both encoded as URL path segments.
[[nodiscard]] std::string program_link(std::string_view id, std::string_view program);

// The value of the entry's Exec key that opens `link`: xdg-open with the link as one quoted
// argument, escaped for the entry's quoting and string rules.
[[nodiscard]] std::string exec_value(std::string_view link);

// The text of a desktop entry.
[[nodiscard]] std::string entry_text(std::string_view name, std::string_view link, const std::filesystem::path& icon);

// The stored shortcuts whose first file still exists; empty when the record cannot be read.
[[nodiscard]] std::vector<Shortcut> list(const Places& places);

// Rewrites "shortcuts.json" in `config` with exactly `shortcuts`.
[[nodiscard]] base::Status save(const std::filesystem::path& config, const std::vector<Shortcut>& shortcuts);

// Takes away the shortcuts of `id` and `program` (the program's ASCII case aside): their
// recorded entry files, the icon folder of the pair and their records. True when one was on
// record.
bool remove(const Places& places, std::string_view id, std::string_view program);

struct Request {
  std::optional<std::vector<std::uint8_t>> picture;  // the program's picture, still encoded
  std::string id;
  std::string program;
  std::string label;
  bool desktop = false;
  bool dock = false;  // not used on this platform
};

// Makes the shortcut, replacing an earlier one of the same id and program; the failure's text
// otherwise.
[[nodiscard]] base::Result<Shortcut> create(const Places& places, const Request& request);

}  // namespace app::shortcut
