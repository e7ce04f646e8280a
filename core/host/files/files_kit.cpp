#include "core/host/files/files_kit.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/services/files/files.hpp"

namespace core::host {

namespace fs = std::filesystem;
namespace tu = files::transfer_update;
using proto::HostMsg;
using proto::ViewerMsg;
using Lane = outbox::Lane;

FileRecord file_record(const fs::path& path, std::uint64_t size, std::uint64_t at) {
  return FileRecord{files::lossy_utf8(path.filename().native()), size, at};
}

namespace {

HostMsg listing_refusal(std::string path, std::string reason) {
  return HostMsg(HostMsg::DirListing{proto::DirListing{std::move(path), std::nullopt, {}, std::move(reason)}});
}

HostMsg file_error(std::uint32_t id, std::string reason) {
  return HostMsg(HostMsg::File{proto::FileMsg(proto::FileMsg::Error{id, std::move(reason)})});
}

// One of the session's listing slots, given back when dropped.
struct Slot {
  std::shared_ptr<std::atomic<int>> count;
  explicit Slot(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  Slot(Slot&& o) noexcept : count(std::move(o.count)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() { release(); }
  void release() {
    if (count) count->fetch_sub(1);
    count.reset();
  }
  // A slot when one of `limit` is free, taken without waiting.
  static std::optional<Slot> take(const std::shared_ptr<std::atomic<int>>& c, int limit) {
    int now = c->load();
    while (now < limit)
      if (c->compare_exchange_weak(now, now + 1)) return Slot(c);
    return std::nullopt;
  }
};

// Lists on the blocking pool, gives the slot back, then answers on lane 0 (a failed listing
// task answers nothing).
base::Task<void> listing_task(std::string path, Slot slot, ControlLane lane,
                              std::function<proto::DirListing(const std::string&)> list, asio::any_io_executor pool) {
  std::optional<proto::DirListing> listing;
  try {
    listing = co_await base::on_blocking(std::move(pool), [&] { return list(path); }, "[host] folder listing");
  } catch (const std::exception&) {
    // Logged by on_blocking.
  }
  slot.release();
  if (!listing) co_return;
  HostMsg answer{HostMsg::DirListing{std::move(*listing)}};
  (void)co_await lane.send(std::move(answer));
}

// Marks its download ended whatever way the task ends.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { ended->store(true); }
};

// Sends the file on lane 2, recording it in the sent list once its Start has gone out: a file
// that is refused, missing or a folder is never sent and so never recorded.
base::Task<void> download_task(std::uint32_t id, fs::path path, files::CancelFlag cancel,
                               std::shared_ptr<base::Guarded<std::vector<FileRecord>>> sent,
                               outbox::LaneSender<HostMsg> lane, files::RefusedFiles refused,
                               std::shared_ptr<std::atomic<bool>> ended, std::uint64_t at, asio::any_io_executor pool) {
  EndMark mark{std::move(ended)};
  auto record = [sent, path, at](const files::TransferUpdate& u) {
    if (auto* started = std::get_if<tu::Started>(&u)) sent->lock()->push_back(file_record(path, started->size, at));
  };
  auto wrap = [](proto::FileMsg m) { return HostMsg(HostMsg::File{std::move(m)}); };
  auto sending = files::send_file(std::move(lane), id, std::move(path), std::move(cancel), wrap, std::move(record),
                                  pool, std::move(refused));
  co_await std::move(sending);
}

using Find = std::function<SessionFiles&(SessionState&)>;
using SharedParts = std::shared_ptr<const FilesParts>;

base::Task<Step> list_dir_step(SessionState& s, Find find, SharedParts parts, ViewerMsg m) {
  auto& files = find(s);
  auto path = std::move(m.get_if<ViewerMsg::ListDir>()->path);
  auto slot = Slot::take(files.listings, kListingSlots);
  if (!slot) {
    auto busy = listing_refusal(std::move(path), "busy");
    (void)co_await s.out.send(Lane::Control, std::move(busy));
    co_return std::nullopt;
  }
  ++s.summary.folders_browsed;
  auto list = parts->list_dir ? parts->list_dir : [](const std::string& p) { return files::list_dir(p); };
  auto listing = listing_task(std::move(path), std::move(*slot), s.out.lane(Lane::Control), std::move(list),
                              files.blocking);
  co_await files.spawn(std::move(listing), "folder listing");
  co_return std::nullopt;
}

base::Task<Step> list_dir_refused(SessionState& s, ViewerMsg m) {
  auto refusal = listing_refusal(std::move(m.get_if<ViewerMsg::ListDir>()->path), "not_allowed");
  (void)co_await s.out.send(Lane::Control, std::move(refusal));
  co_return std::nullopt;
}

base::Task<Step> download_refused(SessionState& s, ViewerMsg m) {
  auto refusal = file_error(m.get_if<ViewerMsg::Download>()->id, "not_allowed");
  (void)co_await s.out.send(Lane::Control, std::move(refusal));
  co_return std::nullopt;
}

// The files never sent: the configured ones and the host's grant file.
files::RefusedFiles refused_files(const SessionState& s, const FilesParts& parts) {
  auto refused = parts.refused;
  if (s.shared && s.shared->grants.path()) refused.push_back(*s.shared->grants.path());
  return refused;
}

base::Task<Step> download_step(SessionState& s, Find find, SharedParts parts, ViewerMsg m) {
  auto& files = find(s);
  auto& d = *m.get_if<ViewerMsg::Download>();
  const auto id = d.id;
  // Finished downloads leave the table only now.
  for (auto it = files.downloads.begin(); it != files.downloads.end();) {
    auto e = files.ended.find(it->first);
    if (e != files.ended.end() && e->second->load()) {
      files.ended.erase(e);
      it = files.downloads.erase(it);
    } else {
      ++it;
    }
  }
  std::optional<std::string> refusal;
  if (files.downloads.size() >= kMaxDownloads || files.downloads.contains(id))
    refusal = "too many transfers";
  else if (files::is_network_path(d.path))
    refusal = "not_allowed";
  if (refusal) {
    auto answer = file_error(id, std::move(*refusal));
    (void)co_await s.out.send(Lane::Control, std::move(answer));
    co_return std::nullopt;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  files.downloads[id] = cancel;
  files.ended[id] = ended;
  const auto at = unix_now(s.clock ? *s.clock : base::Clock::real());
  auto download = download_task(id, fs::path(std::move(d.path)), std::move(cancel), s.sent_files,
                                s.out.lane(Lane::Files), refused_files(s, *parts), std::move(ended), at, files.blocking);
  co_await files.spawn(std::move(download), "file download");
  co_return std::nullopt;
}

// A completed upload: kept for a later paste, recorded in the summary and reported.
void received(SessionState& s, std::uint32_t id, const fs::path& path) {
  s.finished_uploads.push(id, path);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) size = 0;
  auto record = file_record(path, size, unix_now(s.clock ? *s.clock : base::Clock::real()));
  auto name = record.name;
  s.summary.received.push_back(std::move(record));
  if (s.shared) s.shared->send(HostEvent::FileReceived{std::move(name), path.string()});
}

// The host's word on an upload, on lane 0: End once the file is in place, Error with the
// reason when it was refused or lost. (A viewer that does not wait for it passes over an End
// of an id it does not receive.)
HostMsg file_end(std::uint32_t id) { return HostMsg(HostMsg::File{proto::FileMsg(proto::FileMsg::End{id})}); }

base::Task<Step> file_step(SessionState& s, Find find, ViewerMsg m) {
  auto& msg = m.get_if<ViewerMsg::File>()->msg;
  auto& files = find(s);
  if (auto* c = msg.get_if<proto::FileMsg::Cancel>()) {
    if (auto it = files.downloads.find(c->id); it != files.downloads.end()) {
      // The viewer may always stop a file it receives; the task ends on its own.
      it->second->store(true);
      files.downloads.erase(it);
      co_return std::nullopt;
    }
  }
  const auto id = std::visit([](const auto& v) { return v.id; }, msg.value);
  // The viewer's own end of an upload (Cancel, Error) needs no word back.
  const bool viewers_end = msg.is<proto::FileMsg::Cancel>() || msg.is<proto::FileMsg::Error>();
  if (!s.permissions.upload) {
    // Refused at its start; one under way when the right went is given up at its next message.
    const bool under_way = files.receiver.abort(id);
    if (viewers_end || (!under_way && !msg.is<proto::FileMsg::Start>())) co_return std::nullopt;
    auto refusal = file_error(id, "not_allowed");
    (void)co_await s.out.send(Lane::Control, std::move(refusal));
    co_return std::nullopt;
  }
  auto handling = files.receiver.handle(std::move(msg));
  auto update = co_await std::move(handling);
  if (!update) co_return std::nullopt;
  std::optional<HostMsg> word;
  if (auto* f = std::get_if<tu::Finished>(&*update); f && f->path) {
    received(s, f->id, *f->path);
    word = file_end(f->id);
  } else if (auto* failed = std::get_if<tu::Failed>(&*update); failed && !viewers_end) {
    base::log::info("[files] upload #{} refused: {}", failed->id, failed->reason);
    word = file_error(failed->id, failed->reason);
  }
  if (word) (void)co_await s.out.send(Lane::Control, std::move(*word));
  co_return std::nullopt;
}

}  // namespace

void files_handlers(Handlers& h, Find find, SharedParts parts) {
  h.handle<ViewerMsg::ListDir>(
      [find, parts](SessionState& s, ViewerMsg m) { return list_dir_step(s, find, parts, std::move(m)); });
  h.refuse<ViewerMsg::ListDir>([](SessionState& s, ViewerMsg m) { return list_dir_refused(s, std::move(m)); });
  h.handle<ViewerMsg::Download>(
      [find, parts](SessionState& s, ViewerMsg m) { return download_step(s, find, parts, std::move(m)); });
  h.refuse<ViewerMsg::Download>([](SessionState& s, ViewerMsg m) { return download_refused(s, std::move(m)); });
  h.handle<ViewerMsg::File>([find](SessionState& s, ViewerMsg m) { return file_step(s, find, std::move(m)); });
}

base::Task<void> SessionFiles::spawn(base::Task<void> task, const char* what) {
  return base::spawn_in(tasks, std::move(task), what);
}

SessionFiles& FilesPart::session_files() {
  if (!files_) {
    auto dir = parts_->dir ? parts_->dir() : files::downloads_dir();
    auto io = parts_->io;
    if (!io.blocking) io.blocking = pool_;
    files_ = std::make_unique<SessionFiles>(std::move(dir), std::move(io), pool_);
  }
  return *files_;
}

void FilesPart::handlers(Handlers& h) {
  files_handlers(h, [this](SessionState&) -> SessionFiles& { return session_files(); }, parts_);
}

base::Task<void> FilesPart::start(SessionContext& ctx) {
  pool_ = ctx.blocking.get_executor();
  tasks_.emplace(ctx.executor);
  session_files().tasks = &*tasks_;
  co_return;
}

base::Task<void> FilesPart::stop(SessionContext&) {
  if (files_) {
    for (auto& [id, cancel] : files_->downloads) cancel->store(true);
    files_->receiver.abort_all();
  }
  if (tasks_) co_await tasks_->stop();
}

PartMaker files_part(FilesParts parts) {
  return make_part<FilesPart>(std::make_shared<const FilesParts>(std::move(parts)));
}

}  // namespace core::host
