#include "core/host/clipboard/clipboard_kit.hpp"

#include "base/log.hpp"
#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "core/services/clipboard/clipboard_png.hpp"

namespace core::host {

namespace clip = core::clipboard;
using outbox::Lane;
using proto::HostMsg;
using proto::ViewerMsg;

namespace {


// State the callback keeps across changes.
struct ChangeState {
  HostOutbox out;
  bool files_allowed = false;
  asio::any_io_executor blocking;
  std::uint32_t offers = 0;
};

base::Task<bool> send_files(std::shared_ptr<ChangeState> st, clip::Paths paths) {
  const auto copied = paths.size();
  if (!st->files_allowed) {
    if (copied > 0) base::log::info("[clipboard] {} copied path(s) not offered: the viewer may not take files", copied);
    co_return true;
  }
  const std::uint32_t id = ++st->offers;
  auto list = std::make_shared<const clip::Paths>(std::move(paths));
  auto build = [id, list] { return clip::build_offer(id, *list); };
  auto building = base::try_blocking(st->blocking, std::move(build), "[clipboard] file offer");
  auto offer = co_await std::move(building);
  if (!offer) co_return true;
  if (copied > 0)
    base::log::info("[clipboard] {} path(s) copied here: offering {} file(s), {} folder(s) left out", copied,
                    offer->files.size(), offer->skipped_dirs);
  HostMsg msg{HostMsg::ClipboardFiles{std::move(*offer)}};
  auto sending = st->out.send(Lane::Control, std::move(msg));
  const bool sent = co_await std::move(sending);
  co_return sent;
}

// The watcher's callback body for one change.
base::Task<bool> on_change(std::shared_ptr<ChangeState> st, clip::Change change) {
  if (auto* f = std::get_if<clip::change::Files>(&change)) {
    auto sending = send_files(st, std::move(f->paths));
    const bool sent = co_await std::move(sending);
    co_return sent;
  }
  struct Queue {
    ChangeState* st;
    // Pictures go on the files lane, served after control and video.
    base::Task<bool> send(HostMsg m) {
      const bool picture = m.get_if<HostMsg::RichClipboard>() &&
                           m.get_if<HostMsg::RichClipboard>()->item.get_if<proto::ClipItem::Image>();
      return st->out.send(picture ? Lane::Files : Lane::Control, std::move(m));
    }
  } queue{st.get()};
  auto sending = clip::send_change(
      std::move(change), queue, [](std::string text) { return HostMsg{HostMsg::Clipboard{std::move(text)}}; },
      [](proto::ClipItem item) { return HostMsg{HostMsg::RichClipboard{std::move(item)}}; });
  const bool sent = co_await std::move(sending);
  co_return sent;
}

// The handlers' bodies take what they use as parameters: no coroutine lambda captures.
using Find = std::function<SessionClipboard&(SessionState&)>;

base::Task<Step> text_step(SessionState& s, Find find, ViewerMsg m) {
  if (!s.permissions.control) co_return std::nullopt;
  auto& text = m.get_if<ViewerMsg::Clipboard>()->text;
  if (text.empty() || text.size() > clip::max_text_bytes) co_return std::nullopt;
  auto sync = find(s).sync.clone();
  auto putting = sync.put(clip::Text{std::move(text)});
  (void)co_await std::move(putting);
  co_return std::nullopt;
}

base::Task<Step> rich_step(SessionState& s, Find find, ViewerMsg m) {
  if (!s.permissions.control) co_return std::nullopt;
  auto& item = m.get_if<ViewerMsg::RichClipboard>()->item;
  auto& board = find(s);
  if (auto* h = item.get_if<proto::ClipItem::Html>()) {
    if (h->html.empty() || h->html.size() > clip::max_html_bytes || h->text.size() > clip::max_text_bytes)
      co_return std::nullopt;
    auto sync = board.sync.clone();
    auto putting = sync.put(clip::Html{std::move(h->html), std::move(h->text)});
    (void)co_await std::move(putting);
    co_return std::nullopt;
  }
  if (!item.get_if<proto::ClipItem::Image>()) co_return std::nullopt;
  auto permit = PicturePermit::try_take(board.picture_busy);
  if (!permit) {
    base::log::debug("[clipboard] picture dropped, one is still decoding");
    co_return std::nullopt;
  }
  auto putting = put_picture(board.sync.clone(), std::move(item), std::move(*permit));
  auto spawning = base::spawn_in(board.tasks, std::move(putting), "clipboard picture");
  co_await std::move(spawning);
  co_return std::nullopt;
}

base::Task<void> answer_paste(SessionState& s, std::size_t count, std::string reason) {
  if (reason.empty())
    base::log::info("[clipboard] {} file(s) put on the clipboard to paste", count);
  else
    base::log::info("[clipboard] file paste of {} file(s) refused: {}", count, reason);
  HostMsg done{HostMsg::PasteFilesDone{reason.empty(), reason.empty() ? std::nullopt : std::optional(reason)}};
  auto sending = s.out.send(Lane::Control, std::move(done));
  (void)co_await std::move(sending);
}

base::Task<Step> paste_step(SessionState& s, Find find, ViewerMsg m) {
  const auto ids = std::move(m.get_if<ViewerMsg::PasteFiles>()->ids);
  std::string reason;
  std::optional<clip::Paths> paths;
  if (!s.permissions.control || !s.permissions.upload)
    reason = "notAllowed";
  else if (ids.empty())
    reason = "noFiles";
  else if (ids.size() > kMaxPasteFiles)
    reason = "tooMany";
  else if (paths = s.finished_uploads.resolve(ids); !paths)
    reason = "unknownFile";
  if (reason.empty()) {
    auto sync = find(s).sync.clone();
    auto putting = sync.apply_files(std::move(*paths));
    const bool put = co_await std::move(putting);
    if (!put) reason = "clipboardFailed";
  }
  auto answering = answer_paste(s, ids.size(), std::move(reason));
  co_await std::move(answering);
  co_return std::nullopt;
}

base::Task<Step> paste_refused(SessionState& s, ViewerMsg m) {
  const auto count = m.get_if<ViewerMsg::PasteFiles>()->ids.size();
  auto answering = answer_paste(s, count, "notAllowed");
  co_await std::move(answering);
  co_return std::nullopt;
}

}  // namespace

std::optional<PicturePermit> PicturePermit::try_take(const std::shared_ptr<std::atomic<bool>>& slot) {
  if (slot->exchange(true)) return std::nullopt;
  return PicturePermit(slot);
}

PicturePermit::~PicturePermit() {
  if (slot_) slot_->store(false);
}

clip::ClipboardSync::OnChange host_clipboard_changed(HostOutbox out, bool files_allowed,
                                                     asio::any_io_executor blocking) {
  auto st = std::make_shared<ChangeState>(ChangeState{std::move(out), files_allowed, std::move(blocking), 0});
  return [st](clip::Change change) { return on_change(st, std::move(change)); };
}

base::Task<void> put_picture(clip::ClipboardSync sync, proto::ClipItem item, PicturePermit permit) {
  auto holding = std::move(permit);
  auto applying = sync.apply_item(std::move(item));
  co_await std::move(applying);
}

void clipboard_handlers(Handlers& h, Find find) {
  h.handle<ViewerMsg::Clipboard>([find](SessionState& s, ViewerMsg m) { return text_step(s, find, std::move(m)); });
  h.handle<ViewerMsg::RichClipboard>([find](SessionState& s, ViewerMsg m) { return rich_step(s, find, std::move(m)); });
  h.handle<ViewerMsg::PasteFiles>([find](SessionState& s, ViewerMsg m) { return paste_step(s, find, std::move(m)); });
  h.refuse<ViewerMsg::PasteFiles>([](SessionState& s, ViewerMsg m) { return paste_refused(s, std::move(m)); });
}

namespace {

std::shared_ptr<SessionClipboard> make_session_clipboard(const ClipboardParts& parts) {
  auto board = parts.board ? parts.board() : std::make_shared<clip::System>();
  return std::make_shared<SessionClipboard>(
      clip::ClipboardSync(std::move(board), parts.clock ? *parts.clock : base::Clock::real(), parts.blocking));
}

base::Task<void> watch_host(HostOutbox out, bool download, std::shared_ptr<SessionClipboard> state,
                            ClipboardParts parts) {
  auto sync = state->sync.clone();
  auto watching = sync.watch(false, host_clipboard_changed(std::move(out), download, parts.blocking));
  co_await std::move(watching);
}

}  // namespace

ClipboardPart::ClipboardPart(ClipboardParts parts) : parts_(std::move(parts)) {}

SessionClipboard& ClipboardPart::session_clipboard() {
  if (!board_) board_ = make_session_clipboard(parts_);
  return *board_;
}

void ClipboardPart::handlers(Handlers& h) {
  clipboard_handlers(h, [this](SessionState&) -> SessionClipboard& { return session_clipboard(); });
}

base::Task<void> ClipboardPart::start(SessionContext& ctx) {
  if (!parts_.blocking) parts_.blocking = ctx.blocking.get_executor();
  tasks_.emplace(ctx.executor);
  session_clipboard().tasks = &*tasks_;
  if (ctx.state.permissions.control)
    tasks_->spawn(watch_host(ctx.state.out.clone(), ctx.state.permissions.download, board_, parts_),
                  "clipboard watcher");
  co_return;
}

base::Task<void> ClipboardPart::stop(SessionContext&) {
  if (tasks_) co_await tasks_->stop();
}

PartMaker clipboard_part(ClipboardParts parts) { return make_part<ClipboardPart>(std::move(parts)); }

}  // namespace core::host
