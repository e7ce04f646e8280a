// The connection history: one `Entry` per remote session this installation took part in, as the
// host ("incoming") or the viewer ("outgoing"), newest first, at most 500. It is kept in
// "history.json" as one compact JSON array written whole on every change (app/store/
// history_change.hpp applies changes to the program's list).
//
// Reading is tolerant entry by entry: keys nobody knows are skipped; a key given twice in any
// object of an entry, a missing required key or a value of the wrong type leaves that one entry
// out, with a warning naming the fault. An entry may also be an array of its values in key order
// (the first five required, at most twenty), and so may its events and file items (every value
// but an event's "detail" required). A file that is not a JSON array is kept aside as
// "history.json.bad-<unix seconds>" and the history starts empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace app::history {

inline constexpr std::size_t max_entries = 500;
inline constexpr std::size_t max_events = 2000;
// Clipboard events of one session closer together than this (with nothing between them) are
// not kept.
inline constexpr std::uint64_t clipboard_spacing = 60;

enum class Direction { incoming, outgoing };
BOOST_DESCRIBE_ENUM(Direction, incoming, outgoing)

// One thing that happened in a session. "kind" is a short lower-case word the pumps choose
// ("file", "clipboard", "permissions" …); "detail" is any JSON value, null for none.
struct Event {
  std::uint64_t at = 0;  // seconds since the UNIX epoch
  std::string kind;
  nlohmann::json detail;
  bool operator==(const Event&) const = default;
};

// One file that moved in a session.
struct FileItem {
  std::string name;
  std::uint64_t size = 0;
  bool sent = false;  // true when this installation sent it
  bool operator==(const FileItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileItem, (), (name, size, sent))

// One session. Times are whole seconds since the UNIX epoch; "ended" is none exactly while the
// session runs in this run of the program.
struct Entry {
  std::uint64_t id = 0;
  Direction direction = Direction::outgoing;
  std::uint64_t peer_id = 0;
  std::string peer_name;
  std::uint64_t started = 0;
  std::optional<std::uint64_t> ended;
  std::optional<std::string> end_reason;
  std::optional<proto::Permissions> permissions;
  bool unattended = false;
  std::vector<FileItem> files;
  std::uint64_t input_events = 0;
  std::uint32_t folders_browsed = 0;
  bool sound = false;
  bool microphone = false;
  std::uint32_t screenshots = 0;
  bool shared = false;
  std::optional<std::string> share_to;
  std::vector<Event> events;
  std::optional<std::string> audit_to;
  bool audited = false;

  // Appends an event unless the entry is full, or it is a clipboard event less than
  // `clipboard_spacing` after a clipboard event that is the last one. Yields whether it was kept.
  bool event(std::uint64_t at, std::string kind, nlohmann::json detail);
  // The files of a finished session with the times they moved (0: no time): each one with a
  // time becomes a "file" event (while there is room), the events are put in time order (equal
  // times keep theirs) and "files" becomes all of them in the given order.
  void host_files(std::span<const std::pair<FileItem, std::uint64_t>> files);

  bool operator==(const Entry&) const = default;
};

using List = std::vector<Entry>;

// Reads "history.json". Never fails: a missing file gives an empty list; an unreadable or
// broken one is kept aside (see above). Entries still open when the program stopped are closed
// at their start with the reason "app_closed". The list is neither sorted nor trimmed.
[[nodiscard]] List load(const std::filesystem::path& path, const base::Clock& clock = base::Clock::real());
// Puts `entry` first and drops what lies past the 500th.
void push(List& list, Entry entry);
// Writes the list whole through the private-file writer (0600).
[[nodiscard]] base::Status save(const std::filesystem::path& path, const List& list);

// The file's text: one compact JSON array, every key of every entry written (null when absent),
// an event's "detail" left out when null.
[[nodiscard]] std::string to_file_text(const List& list);
// The same, appended to `out`.
void append_file_text(std::string& out, const List& list);
// One entry as its JSON value (object or array form); the error names the fault with the
// entry's own key names, never with text of the value.
[[nodiscard]] base::Result<Entry> read_entry(const nlohmann::json& value);

}  // namespace app::history
