#include "app/viewer/clip_commands.hpp"

#include <filesystem>
#include <utility>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/services/clipboard/clipboard_sync.hpp"
#include "core/services/files/files.hpp"
#include "proto/session.hpp"

namespace app {

using core::viewer::ClipFilesResult;
using core::viewer::ViewerHandle;
using dispatch::Answer;
using dispatch::Args;
using dispatch::Reply;

ClipFilesInfo ClipFilesInfo::of(const core::clipboard::FileScan& scan) {
  ClipFilesInfo info;
  info.count = std::uint32_t(scan.files.size());
  for (const auto& [path, size] : scan.files) info.total_bytes += size;
  info.skipped_dirs = scan.dirs;
  info.too_many = scan.truncated;
  info.needs_confirm = info.total_bytes >= clip_confirm_bytes;
  return info;
}

nlohmann::ordered_json ClipFilesInfo::json() const {
  return {{"count", count},
          {"totalBytes", total_bytes},
          {"skippedDirs", skipped_dirs},
          {"tooMany", too_many},
          {"needsConfirm", needs_confirm},
          {"maxFiles", max_files}};
}

ClipFilesView ClipFilesView::of(const ClipFilesResult& r) {
  ClipFilesView v;
  v.to_host = r.to_host;
  v.ok = r.ok;
  v.reason = r.reason;
  v.count = r.count;
  v.paths.reserve(r.paths.size());
  for (const auto& p : r.paths) v.paths.push_back(core::files::lossy_utf8(p.native()));
  return v;
}

ClipFilesView ClipFilesView::failed(bool to_host, std::string reason) {
  ClipFilesView v;
  v.to_host = to_host;
  v.reason = std::move(reason);
  return v;
}

nlohmann::ordered_json ClipFilesView::json() const {
  return {{"direction", to_host ? "toHost" : "fromHost"},
          {"ok", ok},
          {"reason", reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr)},
          {"count", count},
          {"paths", paths}};
}

namespace {

using ClipReceiver = base::Oneshot<ClipFilesResult>::Receiver;

// The page's paths, as they stand.
base::Result<std::vector<std::filesystem::path>> clip_paths(const nlohmann::json& v) {
  if (!v.is_array()) return base::fail("expected an array of strings");
  std::vector<std::filesystem::path> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return base::fail("expected an array of strings");
    out.emplace_back(item.get_ref<const std::string&>());
  }
  return out;
}

base::Result<std::vector<std::filesystem::path>> clip_paths_arg(const Args& a) {
  return a.read<std::vector<std::filesystem::path>>("paths", false, clip_paths);
}

Answer clip_answer(nlohmann::ordered_json v) { return Reply(std::move(v)); }

// Waits for a batch started under "viewer lock" (none: no session) and answers its view.
base::Task<Answer> clip_batch_answer(std::optional<ClipReceiver> rx, bool to_host) {
  if (!rx) co_return clip_answer(ClipFilesView::failed(to_host, "noSession").json());
  auto next = rx->recv();
  auto got = co_await std::move(next);
  if (!got) co_return clip_answer(ClipFilesView::failed(to_host, "closed").json());
  co_return clip_answer(ClipFilesView::of(*got).json());
}

// The files copied here, on a synchroniser of the system clipboard made for this one look.
base::Task<core::clipboard::FileScan> clip_fresh_scan() {
  core::clipboard::ClipboardSync sync;
  auto reading = sync.local_files();
  auto scan = co_await std::move(reading);
  co_return scan;
}

base::Task<Answer> viewer_files_inspect(Args a) {
  TL_CO_TAKE(paths, clip_paths_arg(a));
  auto scanning = base::try_blocking(
      asio::any_io_executor(), [p = std::move(paths)] { return core::clipboard::scan_files(p); }, "file inspection");
  auto scan = co_await std::move(scanning);
  co_return clip_answer((scan ? ClipFilesInfo::of(*scan) : ClipFilesInfo{}).json());
}

base::Task<Answer> viewer_clipboard_files_inspect(Args a) {
  TL_CO_TAKE(st, a.state());
  auto session = with_viewer(*st, [](ViewerHandle& h) { return h.clipboard_files_inspect(); });
  // Waited for after "viewer lock" is released.
  auto scanning = session ? std::move(*session) : clip_fresh_scan();
  const auto scan = co_await std::move(scanning);
  if (!scan.files.empty() || scan.dirs != 0)
    base::log::info("[clipboard] paste key: {} file(s), {} folder(s) copied here", scan.files.size(), scan.dirs);
  co_return clip_answer(ClipFilesInfo::of(scan).json());
}

base::Task<Answer> viewer_files_paste(Args a) {
  TL_CO_TAKE(st, a.state());
  TL_CO_TAKE(paths, clip_paths_arg(a));
  auto rx = with_viewer(*st, [p = std::move(paths)](ViewerHandle& h) mutable { return h.files_paste(std::move(p)); });
  auto answering = clip_batch_answer(std::move(rx), true);
  co_return co_await std::move(answering);
}

base::Task<Answer> viewer_clipboard_files_paste(Args a) {
  TL_CO_TAKE(st, a.state());
  auto rx = with_viewer(*st, [](ViewerHandle& h) { return h.clipboard_files_paste(); });
  auto answering = clip_batch_answer(std::move(rx), true);
  co_return co_await std::move(answering);
}

base::Task<Answer> viewer_clipboard_offer_get(Args a) {
  TL_CO_TAKE(st, a.state());
  TL_CO_TAKE(offer, a.get<std::uint32_t>("offer"));
  auto rx = with_viewer(*st, [n = offer](ViewerHandle& h) { return h.clipboard_offer_get(n); });
  auto answering = clip_batch_answer(std::move(rx), false);
  co_return co_await std::move(answering);
}

Answer viewer_clipboard_files_cancel(Args& a) {
  TL_TAKE(st, a.state());
  (void)with_viewer(*st, [](ViewerHandle& h) { h.clipboard_files_cancel(); });
  return nullptr;
}

base::Task<Answer> viewer_upload(Args a) {
  TL_CO_TAKE(st, a.state());
  TL_CO_TAKE(paths, clip_paths_arg(a));
  auto ids = with_viewer(*st, [p = std::move(paths)](ViewerHandle& h) {
    std::vector<std::uint32_t> out;
    if (h.cells()->held.load()) return out;
    out.reserve(p.size());
    for (const auto& path : p) out.push_back(h.upload(path));
    return out;
  });
  co_return clip_answer(nlohmann::ordered_json(ids.value_or(std::vector<std::uint32_t>{})));
}

Answer viewer_download(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(path, a.get<std::string>("path"));
  auto id = with_viewer(*st, [&path](ViewerHandle& h) -> std::optional<std::uint32_t> {
    if (h.cells()->held.load()) return std::nullopt;
    return h.download(path);
  });
  if (!id || !*id) return nullptr;
  return **id;
}

Answer viewer_cancel_transfer(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint32_t>("id"));
  (void)with_viewer(*st, [n = id](ViewerHandle& h) {
    if (auto* t = h.transfers()) t->cancel(n);
  });
  return nullptr;
}

Answer viewer_list_dir(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(path, a.get<std::string>("path"));
  (void)with_viewer(*st, [&path](ViewerHandle& h) {
    h.send(proto::ViewerMsg{proto::ViewerMsg::ListDir{std::move(path)}});
  });
  return nullptr;
}

Answer viewer_printing(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(on, a.get<bool>("on"));
  (void)with_viewer(*st, [on](ViewerHandle& h) { h.set_printing(on); });
  return nullptr;
}

base::Task<Answer> viewer_print_answer(Args a) {
  TL_CO_TAKE(st, a.state());
  TL_CO_TAKE(yes, a.get<bool>("yes"));
  (void)with_viewer(*st, [yes](ViewerHandle& h) { h.answer_print(yes); });
  co_return clip_answer(nullptr);
}

constexpr dispatch::Command clip_rows[] = {
    dispatch::async("viewer_files_inspect", viewer_files_inspect),
    dispatch::async("viewer_clipboard_files_inspect", viewer_clipboard_files_inspect),
    dispatch::async("viewer_files_paste", viewer_files_paste),
    dispatch::async("viewer_clipboard_files_paste", viewer_clipboard_files_paste),
    dispatch::async("viewer_clipboard_offer_get", viewer_clipboard_offer_get),
    dispatch::sync("viewer_clipboard_files_cancel", viewer_clipboard_files_cancel),
    dispatch::async("viewer_upload", viewer_upload),
    dispatch::sync("viewer_download", viewer_download),
    dispatch::sync("viewer_cancel_transfer", viewer_cancel_transfer),
    dispatch::sync("viewer_list_dir", viewer_list_dir),
    dispatch::sync("viewer_printing", viewer_printing),
    dispatch::async("viewer_print_answer", viewer_print_answer),
};

}  // namespace

std::span<const dispatch::Command> clip_commands() { return clip_rows; }

void send_to_viewer(AppState& state, proto::ViewerMsg m) {
  (void)with_viewer(state, [&m](core::viewer::ViewerHandle& h) { h.send(std::move(m)); });
}

}  // namespace app
