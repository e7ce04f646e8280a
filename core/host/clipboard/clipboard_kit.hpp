// The host session's clipboard: the watcher's change callback that sends the host's clipboard
// to the viewer (files only as an offer), the loop's handlers that put the viewer's text, HTML,
// pictures and uploaded files on the host's clipboard, and the picture task with its single
// slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/task_group.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/admission/prompt.hpp"
#include "core/host/session/part.hpp"
#include "core/host/session/session_state.hpp"
#include "core/services/clipboard/clipboard_sync.hpp"

namespace core::host {

inline constexpr std::size_t kMaxPasteFiles = 100;

// Where the session's clipboard work happens.
struct ClipboardParts {
  // The board of each session's synchroniser; empty: the system clipboard.
  std::function<std::shared_ptr<clipboard::Board>()> board;
  // The clock of the watcher's polls; none: the real clock.
  base::Clock* clock = nullptr;
  // Runs board reads and writes, offers and picture decoding; empty: the session's blocking pool.
  asio::any_io_executor blocking;
};

// The single permit of the picture slot: taken without waiting, given back when dropped.
class PicturePermit {
public:
  [[nodiscard]] static std::optional<PicturePermit> try_take(const std::shared_ptr<std::atomic<bool>>& slot);
  PicturePermit(PicturePermit&& o) noexcept : slot_(std::move(o.slot_)) {}
  PicturePermit& operator=(PicturePermit&&) = delete;
  ~PicturePermit();

private:
  explicit PicturePermit(std::shared_ptr<std::atomic<bool>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<std::atomic<bool>> slot_;
};

// One session's clipboard: the synchroniser shared by the watcher, the loop and the picture
// tasks, the picture slot (true while a picture is decoded and written) and the part's tasks,
// where the picture tasks run (none: each is spawned on its own).
struct SessionClipboard {
  explicit SessionClipboard(clipboard::ClipboardSync s) : sync(std::move(s)) {}
  clipboard::ClipboardSync sync;
  std::shared_ptr<std::atomic<bool>> picture_busy = std::make_shared<std::atomic<bool>>(false);
  base::TaskGroup* tasks = nullptr;
};

// The watcher's callback: sends each change of the host's clipboard to the viewer. Copied files
// become an offer (numbered from 1, built on `blocking`) when `files_allowed`, else one log line.
[[nodiscard]] clipboard::ClipboardSync::OnChange host_clipboard_changed(HostOutbox out, bool files_allowed,
                                                                      asio::any_io_executor blocking);

// The picture task: puts one received picture on the clipboard, then gives the permit back.
base::Task<void> put_picture(clipboard::ClipboardSync sync, proto::ClipItem item, PicturePermit permit);

// The loop's handlers of Clipboard, RichClipboard and PasteFiles (with its refusal), on the
// session's clipboard found by `find`.
void clipboard_handlers(Handlers& h, std::function<SessionClipboard&(SessionState&)> find);

// The session's clipboard part: the session's clipboard (made at the start, or by a handler
// called before), the watcher of the host's clipboard (only with control) and the loop's
// handlers. Its stop aborts the watcher and the picture task and waits for them; they end at
// once, leaving a board read or write under way to end by itself (an X server that stopped
// answering does not hold up the session's end).
class ClipboardPart final : public SessionPart {
public:
  explicit ClipboardPart(ClipboardParts parts = {});
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  SessionClipboard& session_clipboard();

  ClipboardParts parts_;
  std::optional<base::TaskGroup> tasks_;
  std::shared_ptr<SessionClipboard> board_;
};

[[nodiscard]] PartMaker clipboard_part(ClipboardParts parts = {});

}  // namespace core::host
