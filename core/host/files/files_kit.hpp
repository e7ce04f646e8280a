// The host session's files: the viewer browses the host's folders (ListDir), fetches host files
// (Download, each sent by a task of its own) and sends files to the host (File, written by the
// session's receiver into the host user's download folder).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/task_group.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/part.hpp"
#include "core/host/session/session_state.hpp"
#include "core/services/files/file_transfer.hpp"
#include "proto/session.hpp"

namespace core::host {

// Listings of one session that run at the same time, at most.
inline constexpr int kListingSlots = 2;
// Downloads of one session that run at the same time, at most.
inline constexpr std::size_t kMaxDownloads = 8;

// What the session's file work uses; every part has the program's own default.
struct FilesParts {
  // Where uploads land; empty: `files::downloads_dir()` at the session's start.
  std::function<std::filesystem::path()> dir;
  // Files never sent, whatever path names them (the device key); the host's grant file is
  // refused as well.
  files::RefusedFiles refused;
  // A folder listing; empty: `files::list_dir`. Runs on the blocking pool.
  std::function<proto::DirListing(const std::string&)> list_dir;
  // The receiver's blocking pool (empty: the session's, which the downloads and listings use),
  // clock and free-space query.
  files::ReceiverIo io;
};

// One session's files: the receiver of the viewer's uploads, the running downloads' cancel flags
// and end marks, the listing slots, and where the downloads and listings run.
class SessionFiles {
public:
  SessionFiles(std::filesystem::path dir, files::ReceiverIo io, asio::any_io_executor pool)
      : blocking(std::move(pool)), receiver(std::move(dir), nullptr, std::move(io)) {}

  // Starts a download or listing as a task of the part's (on its own when there is none).
  base::Task<void> spawn(base::Task<void> task, const char* what);

  asio::any_io_executor blocking;    // where the downloads and listings do their blocking work
  base::TaskGroup* tasks = nullptr;  // the part's
  files::Receiver receiver;
  // The cancel flag of each download under way, by transfer id.
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> downloads;
  // Set by each download task when it ends, by transfer id.
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> ended;
  // Listings running now; a listing holds one of the kListingSlots while it lists.
  std::shared_ptr<std::atomic<int>> listings = std::make_shared<std::atomic<int>>(0);
};

// The record of a file: its last path component (lossy UTF-8; empty when none), its size and
// the time in UNIX seconds.
[[nodiscard]] FileRecord file_record(const std::filesystem::path& path, std::uint64_t size, std::uint64_t at);

// The loop's rows: ListDir and Download (each also refused with "not_allowed" without the
// download right) and File. The session's SessionFiles is found (made on first use) by `find`.
void files_handlers(Handlers& h, std::function<SessionFiles&(SessionState&)> find,
                    std::shared_ptr<const FilesParts> parts);

// The session's files part: the receiver of uploads (made at the start) and the loop's file
// rows. Its stop cancels every download and aborts every upload (closing its file and deleting
// the partial file), then waits for the downloads and listings to end.
class FilesPart final : public SessionPart {
public:
  explicit FilesPart(std::shared_ptr<const FilesParts> parts) : parts_(std::move(parts)) {}
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  SessionFiles& session_files();

  std::shared_ptr<const FilesParts> parts_;
  asio::any_io_executor pool_;  // the session's blocking pool, from the start
  std::optional<base::TaskGroup> tasks_;
  std::unique_ptr<SessionFiles> files_;
};

[[nodiscard]] PartMaker files_part(FilesParts parts = {});

}  // namespace core::host
