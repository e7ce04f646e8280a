// The viewer's file commands: looking at files before they are sent, clipboard file batches
// (pasting files onto the host's clipboard, fetching the host's copied files), plain uploads and
// downloads, host folder listings, and the host's print jobs.
//   `viewer_files_inspect` {paths} (async): `ClipFilesInfo` of the chosen files; no session needed;
//   `viewer_clipboard_files_inspect` {} (async): `ClipFilesInfo` of the files copied here;
//   `viewer_files_paste` {paths}, `viewer_clipboard_files_paste` {},
//     `viewer_clipboard_offer_get` {offer} (async): the batch's `ClipFilesView`;
//   `viewer_clipboard_files_cancel` {}: cancels the running batch;
//   `viewer_upload` {paths} (async): the transfer ids, [] with no session or while held;
//   `viewer_download` {path}: the transfer id, null with no session or while held;
//   `viewer_cancel_transfer` {id}: an upload stops, any other id is cancelled on the host;
//   `viewer_list_dir` {path}: asks the host for a listing (dropped while held);
//   `viewer_printing` {on}, `viewer_print_answer` {yes} (async): the print gate.
// Every outcome is a value; none of them waits for the host, a transfer or a scan while it holds
// "viewer lock".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "core/services/clipboard/clipboard_png.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/handle.hpp"

namespace app {

// Runs `op` on the running session's handle under "viewer lock" and gives back what it returns
// (true when it returns nothing); with no session it runs nothing, drops what `op` carries and
// gives back none (false). A broken lock throws ("viewer lock").
template <typename F>
auto with_viewer(AppState& state, F op) {
  using R = std::invoke_result_t<F&, core::viewer::ViewerHandle&>;
  auto viewer = state.viewer.lock();
  if constexpr (std::is_void_v<R>) {
    if (!*viewer) return false;
    op(**viewer);
    return true;
  } else {
    if (!*viewer) return std::optional<R>{};
    return std::optional<R>(op(**viewer));
  }
}

// Sends `m` to the running session; with no session, nothing.
void send_to_viewer(AppState& state, proto::ViewerMsg m);

// The most files one batch carries, and the total from which the page asks before sending.
inline constexpr std::uint32_t clip_max_files = 100;
inline constexpr std::uint64_t clip_confirm_bytes = 209'715'200;

// A look at files about to be sent.
struct ClipFilesInfo {
  std::uint32_t count = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t skipped_dirs = 0;
  bool too_many = false;
  bool needs_confirm = false;
  std::uint32_t max_files = clip_max_files;

  [[nodiscard]] static ClipFilesInfo of(const core::clipboard::FileScan& scan);
  // {count, totalBytes, skippedDirs, tooMany, needsConfirm, maxFiles}
  [[nodiscard]] nlohmann::ordered_json json() const;
};

// The outcome of one clipboard file batch as the page sees it.
struct ClipFilesView {
  bool to_host = false;
  bool ok = false;
  std::optional<std::string> reason;
  std::uint32_t count = 0;
  std::vector<std::string> paths;  // UTF-8; other bytes became U+FFFD

  [[nodiscard]] static ClipFilesView of(const core::viewer::ClipFilesResult& r);
  // A batch that could not run: `reason` "noSession" or "closed".
  [[nodiscard]] static ClipFilesView failed(bool to_host, std::string reason);
  // {direction: "toHost" | "fromHost", ok, reason (null when ok), count, paths}
  [[nodiscard]] nlohmann::ordered_json json() const;
};

// The rows of the file commands.
[[nodiscard]] std::span<const dispatch::Command> clip_commands();

}  // namespace app
