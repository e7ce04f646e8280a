// The recent devices: the hosts this installation connected to as a viewer, newest first, at
// most 50, with the name and system each host gave, an alias the user chose, the host's key
// fingerprint, a password the user asked to keep and the host's Wake-on-LAN addresses. Kept in
// "recent.json": a JSON array of records, two-space indented, written whole through the
// private-file writer. The callers hold the list's lock (and then the pending addresses' lock)
// around every operation here; saving and telling the pages is the viewer side's
// (app/viewer/recent_commands.hpp).
//
// Reading is strict: a record that does not read (a key given twice, a required key missing, a
// value of the wrong type), text after the array, or a file that is no JSON array empties the
// whole list; such a file is kept aside as "recent.json.bad-<unix seconds>" first. Keys nobody
// knows are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace app {

// One host. Two records denote the same device when their ids are equal, or when both have a
// key and the keys are equal.
struct RecentDevice {
  std::uint64_t id = 0;
  std::optional<std::string> alias;
  std::string host_name;
  std::string os;
  std::uint64_t last_connected = 0;     // seconds since the UNIX epoch
  std::optional<std::string> key;       // none in records of older versions
  std::optional<std::string> password;  // an empty one counts as kept
  std::vector<std::string> macs;
  bool operator==(const RecentDevice&) const = default;
};

using RecentList = std::vector<RecentDevice>;

// MAC addresses hosts reported before they were in the list, by device ID; at most 8 devices.
// They last for the program's run only.
struct PendingMacs {
  static constexpr std::size_t max_devices = 8;
  std::map<std::uint64_t, std::vector<std::string>> waiting;

  // A host in session reported its addresses: stored in its record when it has one (yields
  // whether the record changed), otherwise kept waiting (after dropping every waiting device
  // when 8 already wait) and yields false.
  bool tell(RecentList& list, std::uint64_t id, std::vector<std::string> macs);
  // The device has just been put in the list: moves its waiting addresses into its record.
  // Yields whether the record changed.
  bool listed(RecentList& list, std::uint64_t id);
};

namespace recent {

inline constexpr std::size_t max_devices = 50;

// Reads "recent.json". Never fails: a missing file gives an empty list; an unreadable or
// broken one is kept aside (see above). Legacy duplicates are dropped; the list is not trimmed.
[[nodiscard]] RecentList load(const std::filesystem::path& path, const base::Clock& clock = base::Clock::real());
// Writes the list whole (0600).
[[nodiscard]] base::Status save(const std::filesystem::path& path, const RecentList& list);

// The file's text: "alias" always (null when none), "key" and "password" only when set, "macs"
// only when not empty.
[[nodiscard]] std::string to_file_text(const RecentList& list);
// The strict reading of that text. Errors name the record's place and the key, never text of
// the file.
[[nodiscard]] base::Result<RecentList> from_file_text(std::string_view text);
// Walking from the front, drops each keyless record whose (host name, system) pair an earlier
// record (kept or not) had.
void drop_legacy_duplicates(RecentList& list);

// Records a successful connection at `now`: every record of the same device (same id, or same
// key) gives way to one new record in front, which keeps the alias and the password of the first
// record with this id that has one (else of the first record of the device that has one) and
// the addresses of the first record of the device that has any. The list keeps 50.
void touch(RecentList& list, std::uint64_t id, std::string_view key, std::string_view host_name, std::string_view os,
           std::uint64_t now);
// Replaces the addresses of the first record with `id`; yields whether they changed (same texts
// in the same order do not).
bool set_macs(RecentList& list, std::uint64_t id, std::vector<std::string> macs);

// The rows the pages see, in stored order: "id", "alias", "hostName", "os", "lastConnected",
// "savedPassword", "wakeable" (never the key or the password).
[[nodiscard]] nlohmann::ordered_json views(const RecentList& list);

}  // namespace recent
}  // namespace app
