// The host's process list, read from /proc, and the ending of one process. Both block (the
// list sleeps 500 ms between two CPU samples) and belong in a management job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace core::manage {

// Every process: key = its ID, name = its program name, detail = "{} MB · {}% CPU" (or the
// memory alone when no CPU figure could be taken); larger memory first, then by name.
[[nodiscard]] base::Result<std::vector<proto::ManageRow>> processes();

// The name a user knows the process by; none when it has none (gone, or no comm).
[[nodiscard]] std::optional<std::string> linux_name(std::uint32_t pid);

// The name of a program: the file name of its executable (unless a multi-call program), else
// the file name of the absolute path it was started by, else its short name.
[[nodiscard]] std::string program_name(const std::optional<std::string>& exe, std::string_view cmdline,
                                       const std::string& comm);

// Ends the process with "kill" "-9" through the command runner. Errors: "protected" (IDs below
// 5, this program, system processes), "gone", or the runner's error.
[[nodiscard]] base::Status kill(std::uint32_t pid);

// A process row with its resident memory in KiB, the order key of the list.
struct ProcessRow {
  std::uint64_t kib = 0;
  proto::ManageRow row;
};
// Larger memory first; on equal memory, names in ascending byte order (stable).
void sort_rows(std::vector<ProcessRow>& rows);

// The user and system CPU ticks of a "/proc/{}/stat" text; none when it does not parse.
[[nodiscard]] std::optional<std::uint64_t> stat_ticks(std::string_view stat);
// "{} MB" with the KiB divided by 1024, rounded up.
[[nodiscard]] std::string memory_text(std::uint64_t kib);
// A CPU percentage: whole below 0.05 and from 10 on, else with one decimal digit.
[[nodiscard]] std::string cpu_text(float percent);

}  // namespace core::manage
