// The session's single-file transfers in both directions: `Transfers` hands out the transfer
// ids, starts uploads, asks the host for downloads and cancels either kind; `Waiters` lets code
// inside the session wait for the end of one transfer; `Downloads` is the session loop's
// reception of what the host sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "core/services/files/file_transfer.hpp"
#include "core/services/files/files.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session.hpp"
#include "proto/session.hpp"

namespace core::viewer {

// How one transfer ended: success with the local path of a download (none for an upload), or
// the failure's reason ("cancelled", "session closed", "not_allowed", a file error …).
using TransferOutcome = std::expected<std::optional<std::filesystem::path>, std::string>;

// Completion waiters by transfer id. Clones share one table ("waiters lock").
class Waiters {
public:
  using Receiver = base::Oneshot<TransferOutcome>::Receiver;

  // The receiver of `id`'s outcome; a waiter already there sees its channel close.
  [[nodiscard]] Receiver register_(std::uint32_t id);
  // Completes the waiter of a finished or failed transfer; other updates change nothing.
  void update(const files::TransferUpdate& u);
  // Closes every waiter (at the end of the session).
  void clear();
  [[nodiscard]] std::size_t size() const;

private:
  using Table = std::unordered_map<std::uint32_t, base::Oneshot<TransferOutcome>::Sender>;
  std::shared_ptr<base::Guarded<Table>> table_ = std::make_shared<base::Guarded<Table>>("waiters");
};

// The session's transfer table. Copies share every table; each operation only takes its lock
// and queues without waiting.
class Transfers {
public:
  // Requests and cancels go on lane 0 of `outbox`, upload data on lane 2; uploads are tasks of
  // the session (an upload the session no longer takes fails "session closed") and read on
  // `blocking`.
  Transfers(Outbox outbox, EventSender events, SessionTasks tasks, asio::any_io_executor blocking);

  [[nodiscard]] Transfers clone() const { return *this; }

  struct Started {
    std::uint32_t id = 0;
    std::optional<Waiters::Receiver> waiter;  // when one was asked for
  };
  // Starts sending a local file to the host; its updates go to the waiters and out as
  // Transfer events with the upload mark. At most `max_uploads` are sent at once (as many as the
  // host takes in at once); the others wait their turn in order. An upload is finished only when
  // the host says it has the file (it answers each upload with End, or with Error and its reason
  // when it refused or lost it); its data all sent, it waits for that word.
  Started upload(std::filesystem::path path, bool wants_waiter);
  // Asks the host for one of its files. A request that cannot be queued fails its waiter at once
  // ("session closed" when lane 0 is closed, else "not sent") and is not expected.
  Started download(std::string host_path, bool wants_waiter);
  // Flags an upload of this session (its entry goes); any other id is cancelled on the host.
  void cancel(std::uint32_t id);
  // Flags every upload (the entries stay), when the session is closed from this side.
  void cancel_uploads();
  // Fails "session closed" every upload that has not told its end: once the session's tasks
  // have stopped, one stopped in the middle of its work never will.
  void fail_unfinished_uploads();
  // Takes the host's word on one of this session's uploads (End: the file is there; Error: it
  // is not, and why); false for any other message, which is the downloads' to handle.
  bool host_word(const proto::FileMsg& m);

  [[nodiscard]] Waiters& waiters() { return waiters_; }
  [[nodiscard]] const std::shared_ptr<files::ExpectedIds>& expected() const { return expected_; }
  [[nodiscard]] const EventSender& events() const { return events_; }
  // Where the session's file work runs.
  [[nodiscard]] const asio::any_io_executor& blocking() const { return blocking_; }

  // Uploads sent at once; the host refuses more than this with "too many transfers".
  static constexpr std::size_t max_uploads = files::max_incoming;

private:
  struct Uploads;
  struct Queued {
    std::uint32_t id = 0;
    std::filesystem::path path;
    files::CancelFlag cancel;
  };
  std::uint32_t next_id() { return ids_->fetch_add(1); }
  // Starts the upload's sending task; false when the session no longer takes tasks.
  bool send(Queued q);
  // Starts waiting uploads while fewer than max_uploads are sent.
  void start_waiting();
  // An update of an upload's sending task.
  void sent_update(const files::TransferUpdate& update);
  // Tells the waiters and the application.
  void tell(const files::TransferUpdate& update);

  Outbox outbox_;
  std::shared_ptr<std::atomic<std::uint32_t>> ids_ = std::make_shared<std::atomic<std::uint32_t>>(1);
  std::shared_ptr<base::Guarded<Uploads>> uploads_;
  std::shared_ptr<files::ExpectedIds> expected_ = std::make_shared<files::ExpectedIds>("expected");
  Waiters waiters_;
  EventSender events_;
  SessionTasks tasks_;
  asio::any_io_executor blocking_;
};

// The session loop's downloads: the host's file messages into the downloads folder, each
// update to the waiters and then out as a Transfer event. The host's word on an upload goes to
// the transfers instead.
class Downloads {
public:
  Downloads(Transfers transfers, std::filesystem::path dir, files::ReceiverIo io = {});
  // Applies one FileMsg of the host.
  base::Task<void> handle(proto::FileMsg msg);
  // Drops every incoming download with its partial file; no events.
  void abort_all() { receiver_.abort_all(); }
  [[nodiscard]] std::size_t in_progress() const { return receiver_.in_progress(); }

private:
  Transfers transfers_;
  files::Receiver receiver_;
};

}  // namespace core::viewer
