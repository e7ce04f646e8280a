// Remote printing. The host watches a spool folder for finished PDF jobs written there by a print
// driver and offers each to the viewer; the viewer filters the offers, asks its user once per
// session and prints the downloaded file with `lp`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace core::print {

// The largest job that leaves the host or is printed (100 MiB).
inline constexpr std::uint64_t kLargestJob = 104'857'600;
// The spool's file being written, or finished, by the print driver.
inline constexpr const char* kDriverFile = "job.pdf";
// The title of every job: this platform knows no document titles.
inline constexpr const char* kJobTitle = "Document";
// The watcher's channel to the session.
inline constexpr std::size_t kJobQueue = 4;
inline constexpr std::chrono::milliseconds kSpoolPoll{400};
// Jobs printed in one session at most, and the pages of one job.
inline constexpr std::uint32_t kMostJobs = 20;
inline constexpr int kMostPages = 200;

// A taken job's path on the host and its title.
using SpoolJob = std::pair<std::filesystem::path, std::string>;

// Whether this host has a print spool: never here. Blocking.
[[nodiscard]] bool available();
// $ProgramData (else "C:\ProgramData") / "Tessaline" / "PrintSpool".
[[nodiscard]] std::filesystem::path spool_dir();

// Takes a finished "job.pdf" out of the driver's way by renaming it "print-<ms>.pdf" (unique in
// the folder): the new path, nothing while there is no finished job, or an error. Empty files are
// left alone; files above 100 MiB or not starting with "%PDF-" are deleted. Blocking.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> take_finished(const std::filesystem::path& folder,
                                                                               const base::Clock& clock);
// Deletes every taken job ("print-*.pdf") in the folder; failures are ignored. Blocking.
void remove_taken(const std::filesystem::path& folder);

// Clears the folder, then offers each finished job on `jobs` every 400 ms, until the channel is
// closed or the task is aborted. File work runs on `pool` (the shared runtime's blocking pool when
// null), one operation at a time.
base::Task<void> watch_in(std::filesystem::path folder, base::Channel<SpoolJob> jobs, base::Clock& clock,
                          asio::thread_pool* pool = nullptr);

// Whether the viewer may consider a job: a file named "print-….pdf" of 1 byte to 100 MiB.
[[nodiscard]] bool acceptable(const proto::PrintJob& job);

// The gate's answer to an offered job, carrying the job back.
struct PrintOffer {
  enum class Kind { Print, Ask, Refused };
  Kind kind = Kind::Refused;
  proto::PrintJob job;
  std::string reason;  // "busy" or "too_many" when refused
};

// One viewer session's consent to printing. Shared by the session loop and the user's answer
// under a mutex named "print gate lock".
struct PrintGate {
  std::optional<proto::PrintJob> pending;  // the job the user is being asked about
  std::uint32_t started = 0;              // jobs handed to printing; never lowered
  bool approved = false;                  // the user said yes once: later jobs print unasked

  [[nodiscard]] PrintOffer offer(proto::PrintJob job);
  // The user's answer about the pending job: the job to print after a yes, else nothing.
  [[nodiscard]] std::optional<proto::PrintJob> answer(bool yes);
};

// Prints a local PDF with `lp` (found on PATH), at most 200 pages fitted to the page. The error
// is the first line of lp's error output, or "lp failed". Blocking.
[[nodiscard]] base::Status print_pdf(const std::filesystem::path& file, const std::string& title);

}  // namespace core::print
