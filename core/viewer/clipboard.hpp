// The viewer session's clipboard: the state its handle, batches and loop share (`ClipShared`),
// the callback that sends local clipboard changes to the host, the loop's clipboard rows, and
// the file batches that move files between the viewer and the host's clipboard.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "core/services/clipboard/clipboard_sync.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session.hpp"
#include "core/viewer/transfers.hpp"

namespace core::viewer {

inline constexpr std::size_t max_paste_files = 100;
// How long a paste waits for the host's answer: when the host never offered files in this
// session it may not know the request at all.
inline constexpr std::chrono::seconds paste_answer_new_host{30};
inline constexpr std::chrono::seconds paste_answer_old_host{5};

// The running batch: the transfer it runs now and its cancel flag.
struct Batch {
  std::optional<std::uint32_t> current;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The host's answer to a paste: ok and its reason.
using PasteAnswer = std::pair<bool, std::optional<std::string>>;

// The clipboard state of a session; copies share it.
struct ClipShared {
  // `held` is the session's hold flag, shared with the handle.
  ClipShared(clipboard::ClipboardSync s, std::shared_ptr<std::atomic<bool>> held);

  clipboard::ClipboardSync sync;
  std::shared_ptr<base::Guarded<std::optional<proto::ClipFilesOffer>>> offer;
  std::shared_ptr<std::atomic<bool>> host_has_files;
  std::shared_ptr<base::Guarded<proto::Permissions>> permissions;
  std::shared_ptr<base::Guarded<std::optional<base::Oneshot<PasteAnswer>::Sender>>> paste;
  std::shared_ptr<base::Guarded<std::optional<Batch>>> batch;
  std::shared_ptr<std::atomic<bool>> held;

  [[nodiscard]] proto::Permissions allowed() const;
  void set_current(std::uint32_t id) const;
};

// The watcher's callback: sends each local change to the host unless the session is held.
[[nodiscard]] clipboard::ClipboardSync::OnChange viewer_clipboard_changed(Outbox out,
                                                                          std::shared_ptr<std::atomic<bool>> held);

// The pictures the host puts on our clipboard: one decodes at a time; of those that arrive
// meanwhile only the latest waits, and it is applied next.
struct PictureQueue {
  std::mutex m;
  bool decoding = false;
  std::optional<proto::ClipItem> pending;
};

// The session loop's clipboard rows: what the host puts on our clipboard, its file offers and
// paste answers, and the watcher that runs while the host grants control. The watcher and the
// picture decodes are tasks of the session.
class ClipLoop {
public:
  ClipLoop(ClipShared clip, Outbox out, EventSender events, SessionTasks tasks)
      : clip_(std::move(clip)), out_(std::move(out)), events_(std::move(events)), tasks_(std::move(tasks)) {}
  ~ClipLoop();
  ClipLoop(const ClipLoop&) = delete;
  ClipLoop& operator=(const ClipLoop&) = delete;

  // Carries out a clipboard message; false for any other (Permissions is seen here and then
  // left to the loop, which reports it).
  base::Task<bool> handle(const proto::HostMsg& m);
  // Ends the watcher and drops a pending paste's answer channel.
  void teardown();
  [[nodiscard]] bool watching() const { return watcher_ != nullptr; }

private:
  void permissions(const proto::Permissions& p);
  void stop_watcher();

  struct Watcher;
  ClipShared clip_;
  Outbox out_;
  EventSender events_;
  SessionTasks tasks_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<PictureQueue> pictures_ = std::make_shared<PictureQueue>();
};

// Maps a transfer's failure text to a batch reason.
[[nodiscard]] std::string transfer_reason(const std::string& text, bool upload);

// What a batch body needs.
struct BatchRun {
  ClipShared clip;
  Transfers transfers;
  Outbox out;
  base::Clock* clock = &base::Clock::real();
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Pastes the scanned files on the host's clipboard: uploads each, then asks the host to paste.
base::Task<ClipFilesResult> paste_files(BatchRun run, clipboard::FileScan scan);
// The same for a list of local paths, scanned first on the transfers' blocking executor.
base::Task<ClipFilesResult> paste_paths(BatchRun run, clipboard::Paths paths);
// The same for the files copied on the local clipboard.
base::Task<ClipFilesResult> paste_local(BatchRun run);
// Downloads the files of offer `number` and puts them on the local clipboard.
base::Task<ClipFilesResult> get_offer(BatchRun run, std::uint32_t number);

// A batch's body, given its run.
using BatchBody = std::function<base::Task<ClipFilesResult>(BatchRun)>;
// Starts a batch as a task of the session unless one runs or the session is held ("busy" at
// once, no event); its result goes to the returned receiver and as an event. A batch the session
// no longer takes (its end has begun) gives "closed".
[[nodiscard]] base::Oneshot<ClipFilesResult>::Receiver run_batch(BatchRun run, EventSender events, bool to_host,
                                                                 BatchBody body, const SessionTasks& tasks);
// Cancels the running batch, if any, and its current transfer.
void cancel_batch(const ClipShared& clip, Transfers& transfers);

}  // namespace core::viewer
