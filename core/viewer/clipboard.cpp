#include "core/viewer/clipboard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/services/files/files.hpp"

namespace core::viewer {

namespace clip = core::clipboard;
using namespace asio::experimental::awaitable_operators;
using proto::HostMsg;
using proto::ViewerMsg;

ClipShared::ClipShared(clip::ClipboardSync s, std::shared_ptr<std::atomic<bool>> h)
    : sync(std::move(s)),
      offer(std::make_shared<base::Guarded<std::optional<proto::ClipFilesOffer>>>("offer")),
      host_has_files(std::make_shared<std::atomic<bool>>(false)),
      permissions(std::make_shared<base::Guarded<proto::Permissions>>(
          "permissions", proto::Permissions{true, true, true, true, true, true})),
      paste(std::make_shared<base::Guarded<std::optional<base::Oneshot<PasteAnswer>::Sender>>>("paste")),
      batch(std::make_shared<base::Guarded<std::optional<Batch>>>("batch")),
      held(std::move(h)) {}

proto::Permissions ClipShared::allowed() const { return *permissions->lock(); }

void ClipShared::set_current(std::uint32_t id) const {
  auto b = batch->lock();
  if (*b) (*b)->current = id;
}

// ---------------------------------------------------------------------------------------------
// Local changes to the host

namespace {

struct ToHost {
  Outbox out;
  // Pictures go on lane 2, everything else on lane 0.
  base::Task<bool> send(ViewerMsg m) {
    const auto* rich = m.get_if<ViewerMsg::RichClipboard>();
    const bool picture = rich && rich->item.get_if<proto::ClipItem::Image>();
    return out.send(picture ? outbox::Lane::Files : outbox::Lane::Control, std::move(m));
  }
};

base::Task<bool> send_local(Outbox out, std::shared_ptr<std::atomic<bool>> held, clip::Change change) {
  if (held->load()) co_return true;
  ToHost queue{std::move(out)};
  auto sending = clip::send_change(
      std::move(change), queue, [](std::string text) { return ViewerMsg{ViewerMsg::Clipboard{std::move(text)}}; },
      [](proto::ClipItem item) { return ViewerMsg{ViewerMsg::RichClipboard{std::move(item)}}; });
  const bool sent = co_await std::move(sending);
  co_return sent;
}

}  // namespace

clip::ClipboardSync::OnChange viewer_clipboard_changed(Outbox out, std::shared_ptr<std::atomic<bool>> held) {
  return [out = std::move(out), held = std::move(held)](clip::Change change) {
    return send_local(out, held, std::move(change));
  };
}

// ---------------------------------------------------------------------------------------------
// The loop's rows

// A running watcher: its stop flag, and the channel whose close ends it.
struct ClipLoop::Watcher {
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  base::Channel<bool> stop{1};
};

namespace {

// Watches until the stop channel closes (or the watch ends by itself). The session's end may
// instead abort the task (a handle dropped right after its close aborts every task of the
// session): the watch and the wait for the stop then both end aborted, which `||` reports as
// multiple exceptions. That is a stop like the other.
base::Task<void> watch_local(clip::ClipboardSync sync, Outbox out, std::shared_ptr<std::atomic<bool>> held,
                             std::shared_ptr<std::atomic<bool>> stopped, base::Channel<bool> stop) {
  auto send = viewer_clipboard_changed(std::move(out), std::move(held));
  clip::ClipboardSync::OnChange gate = [send, stopped](clip::Change c) -> base::Task<bool> {
    if (stopped->load()) return [](bool v) -> base::Task<bool> { co_return v; }(false);
    return send(std::move(c));
  };
  auto watching = sync.watch(true, std::move(gate));
  auto stopping = stop.recv();
  std::exception_ptr failed;
  try {
    (void)co_await (std::move(watching) || std::move(stopping));
  } catch (const asio::multiple_exceptions& both) {
    failed = both.first_exception();
  }
  if (!failed) co_return;
  stopped->store(true);
  try {
    std::rethrow_exception(failed);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

// Applies `item`, then the picture that is waiting when it is done, until none waits. Aborted,
// it gives the decoding turn back and drops the waiting picture.
base::Task<void> apply_pictures(clip::ClipboardSync sync, proto::ClipItem item, std::shared_ptr<PictureQueue> queue) {
  struct Turn {
    std::shared_ptr<PictureQueue> q;
    bool held = true;
    ~Turn() {
      if (!held) return;
      std::lock_guard l(q->m);
      q->decoding = false;
      q->pending.reset();
    }
  } turn{queue};
  std::optional<proto::ClipItem> next(std::move(item));
  while (next) {
    auto applying = sync.apply_item(std::move(*next));
    co_await std::move(applying);
    std::lock_guard l(queue->m);
    next = std::exchange(queue->pending, std::nullopt);
    if (!next) {
      queue->decoding = false;
      turn.held = false;
    }
  }
}

}  // namespace

ClipLoop::~ClipLoop() { stop_watcher(); }

void ClipLoop::stop_watcher() {
  if (!watcher_) return;
  watcher_->stopped->store(true);
  watcher_->stop.close();
  watcher_.reset();
}

void ClipLoop::permissions(const proto::Permissions& p) {
  *clip_.permissions->lock() = p;
  if (!p.control) {
    stop_watcher();
    return;
  }
  if (watcher_) return;
  watcher_ = std::make_shared<Watcher>();
  tasks_.spawn(watch_local(clip_.sync.clone(), out_.clone(), clip_.held, watcher_->stopped, watcher_->stop),
               "clipboard watcher");
}

base::Task<bool> ClipLoop::handle(const HostMsg& m) {
  if (const auto* t = m.get_if<HostMsg::Clipboard>()) {
    if (t->text.empty() || t->text.size() > clip::max_text_bytes) co_return true;
    auto sync = clip_.sync.clone();
    auto putting = sync.put(clip::Text{t->text});
    (void)co_await std::move(putting);
    co_return true;
  }
  if (const auto* r = m.get_if<HostMsg::RichClipboard>()) {
    auto sync = clip_.sync.clone();
    if (r->item.get_if<proto::ClipItem::Html>()) {
      auto applying = sync.apply_item(r->item);
      co_await std::move(applying);
      co_return true;
    }
    if (!r->item.get_if<proto::ClipItem::Image>()) co_return true;
    // One picture decodes at a time; one that arrives meanwhile waits for its turn in place of
    // any that waited before it, so that the last picture received is the one that stays.
    bool waits = false;
    {
      std::lock_guard l(pictures_->m);
      waits = pictures_->decoding;
      if (waits) {
        if (pictures_->pending) base::log::debug("[clipboard] waiting picture replaced by a newer one");
        pictures_->pending = r->item;
      }
      pictures_->decoding = true;
    }
    if (waits) co_return true;
    if (!tasks_.spawn(apply_pictures(std::move(sync), r->item, pictures_), "clipboard picture")) {
      std::lock_guard l(pictures_->m);
      pictures_->decoding = false;
    }
    co_return true;
  }
  if (const auto* f = m.get_if<HostMsg::ClipboardFiles>()) {
    if (!f->offer.files.empty()) base::log::info("[clipboard] host offers {} copied file(s)", f->offer.files.size());
    clip_.host_has_files->store(true);
    auto offer = f->offer;
    // The names are shown as the host wrote them: the same rules as a received file's name.
    for (auto& file : offer.files) file.name = files::sanitize_name(file.name);
    *clip_.offer->lock() = offer;
    emit(events_, event::ClipboardOffer{std::move(offer), false});
    co_return true;
  }
  if (const auto* d = m.get_if<HostMsg::PasteFilesDone>()) {
    std::optional<base::Oneshot<PasteAnswer>::Sender> waiter;
    {
      auto slot = clip_.paste->lock();
      waiter = std::exchange(*slot, std::nullopt);
    }
    if (waiter) (void)waiter->send(PasteAnswer{d->ok, d->reason});
    co_return true;
  }
  if (const auto* p = m.get_if<HostMsg::Permissions>()) {
    permissions(p->perms);
    co_return false;
  }
  co_return false;
}

void ClipLoop::teardown() {
  stop_watcher();
  std::optional<base::Oneshot<PasteAnswer>::Sender> gone;
  auto slot = clip_.paste->lock();
  gone = std::exchange(*slot, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Batches

std::string transfer_reason(const std::string& text, bool upload) {
  if (text == "session closed") return "closed";
  if (text == "not_allowed") return "notAllowed";
  if (text == "cancelled") return "cancelled";
  return upload ? "uploadFailed" : "downloadFailed";
}

namespace {

ClipFilesResult failed(bool to_host, std::string reason, std::uint32_t count = 0,
                       std::vector<std::filesystem::path> paths = {}) {
  return ClipFilesResult{to_host, false, std::move(reason), count, std::move(paths)};
}

// Waits for one transfer; the failure reason, or the local path (none for an upload).
struct Waited {
  std::optional<std::string> reason;
  std::optional<std::filesystem::path> path;
};

base::Task<Waited> wait_transfer(Waiters::Receiver rx, bool upload) {
  auto receiving = rx.recv();
  auto outcome = co_await std::move(receiving);
  if (!outcome) co_return Waited{std::string("closed"), std::nullopt};
  if (!*outcome) co_return Waited{transfer_reason(outcome->error(), upload), std::nullopt};
  co_return Waited{std::nullopt, std::move(**outcome)};
}

std::string answer_reason(const std::optional<std::string>& text) {
  if (!text) return "clipboardFailed";
  for (const char* known : {"noFiles", "tooMany", "unknownFile", "notAllowed"})
    if (*text == known) return *text;
  return "clipboardFailed";
}

base::Task<ClipFilesResult> paste_scan(BatchRun& run, const clip::FileScan& scan) {
  const auto allowed = run.clip.allowed();
  if (!allowed.control || !allowed.upload) co_return failed(true, "notAllowed");
  if (scan.truncated) co_return failed(true, "tooMany");
  if (scan.files.empty()) co_return failed(true, "noFiles");
  std::uint64_t bytes = 0;
  for (const auto& f : scan.files) bytes += f.second;
  base::log::info("[clipboard] pasting {} file(s), {} bytes, on the host", scan.files.size(), bytes);

  std::vector<std::uint32_t> ids;
  const auto count = [&] { return static_cast<std::uint32_t>(ids.size()); };
  for (const auto& f : scan.files) {
    if (run.cancel->load()) co_return failed(true, "cancelled", count());
    auto started = run.transfers.upload(f.first, true);
    run.clip.set_current(started.id);
    auto waiting = wait_transfer(std::move(*started.waiter), true);
    auto done = co_await std::move(waiting);
    if (done.reason) co_return failed(true, std::move(*done.reason), count());
    ids.push_back(started.id);
  }

  auto [tx, rx] = base::Oneshot<PasteAnswer>::make();
  {
    std::optional<base::Oneshot<PasteAnswer>::Sender> older;
    auto slot = run.clip.paste->lock();
    older = std::exchange(*slot, std::move(tx));
  }
  const auto n = count();
  ViewerMsg request{ViewerMsg::PasteFiles{std::move(ids)}};
  auto sending = run.out.send(outbox::Lane::Files, std::move(request));
  const bool sent = co_await std::move(sending);
  if (!sent) co_return failed(true, "closed", n);

  const bool knows_files = run.clip.host_has_files->load();
  const auto deadline =
      run.clock->now() + (knows_files ? base::Clock::Duration(paste_answer_new_host) : base::Clock::Duration(paste_answer_old_host));
  auto receiving = rx.recv();
  auto limit = run.clock->sleep_until(deadline);
  auto answer = co_await (std::move(receiving) || std::move(limit));
  if (answer.index() == 1) co_return failed(true, knows_files ? "noReply" : "hostTooOld", n);
  auto& got = std::get<0>(answer);
  if (!got) co_return failed(true, "closed", n);
  if (got->first) co_return ClipFilesResult{true, true, std::nullopt, n, {}};
  co_return failed(true, answer_reason(got->second), n);
}

}  // namespace

base::Task<ClipFilesResult> paste_files(BatchRun run, clip::FileScan scan) {
  auto pasting = paste_scan(run, scan);
  auto r = co_await std::move(pasting);
  if (r.ok)
    base::log::info("[clipboard] {} file(s) pasted on the host", r.count);
  else if (r.reason == "cancelled")
    base::log::info("[clipboard] file paste cancelled");
  else
    base::log::info("[clipboard] file paste failed: {} ({} file(s) reached the host)", r.reason.value_or(""), r.count);
  co_return r;
}

base::Task<ClipFilesResult> paste_paths(BatchRun run, clip::Paths paths) {
  auto list = std::make_shared<const clip::Paths>(std::move(paths));
  clip::FileScan scan;
  auto scanner = [list] { return clip::scan_files(*list); };
  try {
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    auto scanning = base::on_blocking(run.transfers.blocking(), std::move(scanner), "clipboard file scan");
    scan = co_await std::move(scanning);
  } catch (const std::exception&) {
    // The scan failed (logged): an empty scan.
  }
  auto pasting = paste_files(std::move(run), std::move(scan));
  auto r = co_await std::move(pasting);
  co_return r;
}

base::Task<ClipFilesResult> paste_local(BatchRun run) {
  auto sync = run.clip.sync.clone();
  auto reading = sync.local_files();
  auto scan = co_await std::move(reading);
  auto pasting = paste_files(std::move(run), std::move(scan));
  auto r = co_await std::move(pasting);
  co_return r;
}

base::Task<ClipFilesResult> get_offer(BatchRun run, std::uint32_t number) {
  const auto allowed = run.clip.allowed();
  if (!allowed.control || !allowed.download) co_return failed(false, "notAllowed");
  std::vector<proto::ClipFile> files;
  {
    auto offer = run.clip.offer->lock();
    if (*offer && (*offer)->offer == number && !(*offer)->files.empty()) files = (*offer)->files;
  }
  if (files.empty()) co_return failed(false, "noOffer");

  std::vector<std::filesystem::path> paths;
  const auto so_far = [&](std::string reason) {
    const auto n = static_cast<std::uint32_t>(paths.size());
    return failed(false, std::move(reason), n, paths);
  };
  for (const auto& f : files) {
    if (run.cancel->load()) co_return so_far("cancelled");
    auto started = run.transfers.download(f.path, true);
    run.clip.set_current(started.id);
    auto waiting = wait_transfer(std::move(*started.waiter), false);
    auto done = co_await std::move(waiting);
    if (done.reason) co_return so_far(std::move(*done.reason));
    if (!done.path) co_return so_far("downloadFailed");
    paths.push_back(std::move(*done.path));
  }
  auto sync = run.clip.sync.clone();
  auto putting = sync.apply_files(clip::Paths(paths.begin(), paths.end()));
  const bool put = co_await std::move(putting);
  if (!put) co_return so_far("clipboardFailed");
  const auto n = static_cast<std::uint32_t>(paths.size());
  co_return ClipFilesResult{false, true, std::nullopt, n, std::move(paths)};
}

namespace {

base::Task<void> batch_task(BatchRun run, EventSender events, BatchBody body,
                            std::shared_ptr<base::Oneshot<ClipFilesResult>::Sender> reply) {
  auto running = body(run);
  auto result = co_await std::move(running);
  {
    auto b = run.clip.batch->lock();
    b->reset();
  }
  emit(events, event::ClipboardFilesResult{result});
  (void)reply->send(std::move(result));
}

}  // namespace

base::Oneshot<ClipFilesResult>::Receiver run_batch(BatchRun run, EventSender events, bool to_host, BatchBody body,
                                                   const SessionTasks& tasks) {
  auto [tx, rx] = base::Oneshot<ClipFilesResult>::make();
  run.cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto b = run.clip.batch->lock();
    if (*b || run.clip.held->load()) {
      (void)tx.send(failed(to_host, "busy"));
      return std::move(rx);
    }
    *b = Batch{std::nullopt, run.cancel};
  }
  auto batch = run.clip.batch;
  auto reply = std::make_shared<base::Oneshot<ClipFilesResult>::Sender>(std::move(tx));
  if (!tasks.spawn(batch_task(std::move(run), std::move(events), std::move(body), reply), "clipboard batch")) {
    batch->lock()->reset();
    (void)reply->send(failed(to_host, "closed"));
  }
  return std::move(rx);
}

void cancel_batch(const ClipShared& clip, Transfers& transfers) {
  std::optional<std::uint32_t> current;
  {
    auto b = clip.batch->lock();
    if (!*b) return;
    (*b)->cancel->store(true);
    current = (*b)->current;
  }
  if (current) transfers.cancel(*current);
}

}  // namespace core::viewer
