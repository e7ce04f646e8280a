// Whole files moved through a live session as FileMsg messages: `send_file` reads one local
// file and queues it as Start, Chunks and End on a lane of the session's outbox; a `Receiver`
// turns the messages that arrive into finished files in a folder. Both report their progress
// as TransferUpdate values to their owner; the receiver answers nothing to the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/session/outbox.hpp"
#include "proto/session_records.hpp"

namespace core::files {

// Largest chunk of file data in one message.
inline constexpr std::size_t chunk_size = 65536;
// Incoming transfers of one receiver at most.
inline constexpr std::size_t max_incoming = 8;

namespace transfer_update {
// The transfer began; `name` is the name actually used.
struct Started {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Started&) const = default;
};
// Bytes sent or written so far.
struct Progress {
  std::uint32_t id = 0;
  std::uint64_t done = 0;
  bool operator==(const Progress&) const = default;
};
// Done: the receiver gives the final path, the sender none.
struct Finished {
  std::uint32_t id = 0;
  std::optional<std::filesystem::path> path;
  bool operator==(const Finished&) const = default;
};
// Failed or cancelled.
struct Failed {
  std::uint32_t id = 0;
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace transfer_update

using TransferUpdate = std::variant<transfer_update::Started, transfer_update::Progress, transfer_update::Finished,
                                    transfer_update::Failed>;
[[nodiscard]] std::uint32_t id_of(const TransferUpdate& u);
[[nodiscard]] std::string describe(const TransferUpdate& u);

// Set by the owner of a sending task to cancel it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Receives every update of one transfer, on the transfer's task.
using ReportUpdate = std::function<void(const TransferUpdate&)>;
// Queues one file message, waiting for room; false when the session's queue is closed.
using SendFileMsg = std::function<base::Task<bool>(proto::FileMsg)>;

// Files that are never sent, whatever path names them: the host's device key and grant file.
// The file actually opened is compared with each of them (links followed, hard links too).
using RefusedFiles = std::vector<std::filesystem::path>;

// Reads `path` and sends it as Start, Chunks of at most 64 KiB and End, reporting Started,
// Progress and Finished (no path). The cancel flag is looked at before every chunk: then Cancel
// goes out and Failed "cancelled" is reported. Any failure ("open <path>", also for a pipe, a
// device or a socket, which are never opened to wait; "is a folder"; "not_allowed" for one of
// the `refused` files; "session closed"; a read error) goes out as Error and is reported as
// Failed. File reads run on `blocking`, several chunks at a time, the next ones while the
// ones before them are sent.
base::Task<void> send_file_via(SendFileMsg send, std::uint32_t id, std::filesystem::path path, CancelFlag cancel,
                               ReportUpdate report, asio::any_io_executor blocking, RefusedFiles refused = {});
inline base::Task<void> send_file_via(SendFileMsg send, std::uint32_t id, std::filesystem::path path,
                                      CancelFlag cancel, ReportUpdate report, asio::thread_pool& pool,
                                      RefusedFiles refused = {}) {
  return send_file_via(std::move(send), id, std::move(path), std::move(cancel), std::move(report),
                       asio::any_io_executor(pool.get_executor()), std::move(refused));
}

// The same on one lane of a session outbox, with `wrap` making the session's message of each
// FileMsg (the host's HostMsg::File, the viewer's ViewerMsg::File).
template <typename Msg, typename Wrap>
base::Task<void> send_file(outbox::LaneSender<Msg> lane, std::uint32_t id, std::filesystem::path path,
                           CancelFlag cancel, Wrap wrap, ReportUpdate report, asio::any_io_executor blocking,
                           RefusedFiles refused = {}) {
  SendFileMsg send = [lane = std::move(lane), wrap = std::move(wrap)](proto::FileMsg m) mutable {
    return lane.send(wrap(std::move(m)));
  };
  return send_file_via(std::move(send), id, std::move(path), std::move(cancel), std::move(report),
                       std::move(blocking), std::move(refused));
}
template <typename Msg, typename Wrap>
base::Task<void> send_file(outbox::LaneSender<Msg> lane, std::uint32_t id, std::filesystem::path path,
                           CancelFlag cancel, Wrap wrap, ReportUpdate report, asio::thread_pool& pool,
                           RefusedFiles refused = {}) {
  return send_file(std::move(lane), id, std::move(path), std::move(cancel), std::move(wrap), std::move(report),
                   asio::any_io_executor(pool.get_executor()), std::move(refused));
}

// The ids that a viewer asked the host to send and whose Start has not come yet, behind the
// mutex named "expected".
using ExpectedIds = base::Guarded<std::unordered_set<std::uint32_t>>;

// What a receiver reaches outside itself, replaceable in tests.
struct ReceiverIo {
  // Runs folder creation, the free-space query, writes and renames; empty: the shared runtime's
  // blocking pool.
  asio::any_io_executor blocking;
  base::Clock* clock = nullptr;       // the real clock when null
  // The free-space query; `files::free_space` when empty.
  std::function<base::Result<std::optional<std::uint64_t>>(const std::filesystem::path&)> free_space;
};

// One side's reception of files. Owned and used by one session task; it takes no lock of its
// own besides the expected-id set's.
class Receiver {
public:
  // Files land in `dir`; with `expected`, only Starts whose id is in it (taken out as each
  // arrives) are admitted.
  explicit Receiver(std::filesystem::path dir, std::shared_ptr<ExpectedIds> expected = nullptr, ReceiverIo io = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Applies one message in arrival order; the update, if any, is the caller's to report.
  // A chunk's write runs on while the caller fetches the next message (one write at a time,
  // in order): its Progress counts the bytes handed to the disk, and a write that failed is
  // reported as Failed "write failed" in answer to its transfer's next message. An End is
  // answered once every byte of its file is written.
  base::Task<std::optional<TransferUpdate>> handle(proto::FileMsg msg);
  // Admits a transfer of an already sanitized name: room on the disk, a ".part" file made
  // exclusively under the first free name.
  base::Task<base::Status> start(std::uint32_t id, std::string name, std::uint64_t size);
  // Gives up one transfer and deletes its partial file; false when the id is unknown.
  bool abort(std::uint32_t id);
  // Gives up every transfer (at the end of the session).
  void abort_all();

  [[nodiscard]] std::size_t in_progress() const { return transfers_.size(); }

private:
  struct Incoming;
  struct Pending;
  struct Reading {
    std::optional<std::uint64_t> bytes;  // nothing: unknown
    base::Clock::Mono at;
  };

  base::Task<std::optional<TransferUpdate>> on_chunk(std::uint32_t id, proto::codec::Bytes data);
  base::Task<std::optional<TransferUpdate>> on_end(std::uint32_t id);
  base::Task<base::Result<std::uint64_t>> free_bytes();
  // Waits for the write under way, if any; one that failed ends its transfer.
  base::Task<void> settle();

  std::filesystem::path dir_;
  std::shared_ptr<ExpectedIds> expected_;
  ReceiverIo io_;
  std::unordered_map<std::uint32_t, std::unique_ptr<Incoming>> transfers_;
  std::unique_ptr<Pending> pending_;  // the write under way
  // Transfers ended by a failed write, whose next message is answered with that failure.
  std::unordered_set<std::uint32_t> failed_;
  std::uint64_t written_ = 0;
  std::optional<Reading> space_;
};

}  // namespace core::files
