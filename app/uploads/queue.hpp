// The recording upload queue: one `Job` per finished team recording waiting to go to the team's
// storage, kept in memory and in "recording-uploads.json" so that uploads survive a restart.
//
// The file is one JSON array of jobs, pretty-printed, each job with every key in a fixed order.
// A file that cannot be read or parsed (a required key missing, a key given twice, a wrong type,
// anything after the array) is never overwritten: the queue then keeps its jobs in memory and
// every save fails with "queue_unreadable" until the file can be read or is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace app::uploads {

// One queued upload. Times are UNIX seconds.
struct Job {
  std::filesystem::path local;  // the recording file; identifies the job in the queue
  std::string owner;            // the account that recorded it; only that account uploads it
  std::string device_name;      // this computer's name when the job was made
  std::uint64_t peer_id = 0;
  std::string peer_name;
  std::uint64_t opened = 0;
  std::optional<std::int64_t> team;
  bool committing = false;
  std::uint64_t started = 0;
  std::uint64_t ended = 0;
  std::string ext;  // "mp4" or "webm"
  std::uint64_t size = 0;
  std::optional<std::int64_t> remote;
  std::optional<std::string> kind;
  std::uint64_t part_size = 0;
  std::vector<std::pair<std::uint32_t, std::string>> parts;  // (part number, ETag), as stored
  std::uint32_t blocks = 0;
  std::uint32_t attempts = 0;
  std::uint64_t next_try = 0;
  std::optional<std::string> last_error;
  std::string key;
  std::optional<std::string> cleanup;
  std::optional<std::string> restart;
  bool reconcile = false;

  // A new job for the recording at `local` of `size` bytes from (`peer_id`, `peer_name`):
  // "ext" from the file name ("mp4" or "webm" exactly, else "webm"), "ended" at least
  // `started`, a new key; `device_name` is this computer's host name as the host announces it.
  static Job make(std::filesystem::path local, std::uint64_t size, std::uint64_t peer_id, std::string peer_name,
                  std::uint64_t started, std::uint64_t ended, std::string device_name);

  // The part numbers 1 to ceil(size / part_size) not yet in `parts`, rising (none when
  // part_size is 0).
  [[nodiscard]] std::vector<std::uint32_t> missing_parts() const;
  // Whether only the completion call to the server remains.
  [[nodiscard]] bool completion_open() const;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // A job from its JSON object; fails on a missing required key or a wrong type.
  static base::Result<Job> from_json(const nlohmann::json& j);

  bool operator==(const Job&) const = default;
};

// A unique key: the nanoseconds since the epoch, the process ID and a process-wide counter, in
// lower-case hexadecimal joined by "-".
[[nodiscard]] std::string new_key();
// Whether `code` ends an upload for good.
[[nodiscard]] bool final_code(std::string_view code);
// Whether two recording paths are the same path (a doubled or trailing slash aside).
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The queue file's text for `jobs`, and its jobs from a text.
[[nodiscard]] std::string to_text(const std::vector<Job>& jobs);
[[nodiscard]] base::Result<std::vector<Job>> from_text(std::string_view text);

// The queue in memory. The caller holds the queue's lock ("uploads lock") for every operation.
struct Queue {
  std::vector<Job> jobs;
  bool loaded = false;  // the file has been read (or found missing)
  bool dirty = false;   // `jobs` holds changes not yet on disk

  // Reads the file once and merges the jobs added meanwhile; false (logged) when it cannot.
  bool ensure_loaded(const std::filesystem::path& path);
  // Appends `job` unless its path is queued already.
  void add(Job job);
  // Replaces the first job with the same path.
  void update(const Job& job);
  // Removes every job with the path; the number removed.
  std::size_t remove(const std::filesystem::path& local);
  // Writes every job to the file (owner-only, replaced whole) and clears `dirty`; fails with
  // "queue_unreadable" while the file cannot be read.
  base::Status persist(const std::filesystem::path& path);
};

}  // namespace app::uploads
