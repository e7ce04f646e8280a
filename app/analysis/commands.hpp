// The analysis captures of a viewer session: the pages' commands that drive one capture
// (`analysis_start`, `analysis_chunk`, `analysis_stop`), the status of each host's analysis
// (`analysis_status`, announced to every window as "analysis"), `viewer_ai_analysis`, and the
// sending of a finished capture to the account server, at once or, for a capture the program
// left behind when it ended, at the next start (`send_leftovers`).
//
// Locks: "account lock" is released before any other is taken; "viewer lock" and "analyses
// lock" are never held together; "tap lock" is taken after "analyses lock" was released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/analysis/analyses.hpp"
#include "app/program/dispatch.hpp"
#include "app/store/history.hpp"
#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app::analysis {

// The page event of every status change, with the status as payload.
inline constexpr const char* analysis_event = "analysis";

// A device ID as the pages send it: an optional "+", then decimal digits only, no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_peer_id(std::string_view text);
// The first `n` characters (not bytes) of UTF-8 `text`.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

// Stores `status` as its host's newest and tells every window.
void analysis_told(shell::Application& app, const Status& status);

// Sends one capture (its status "uploading"): creates the analysis on the account server,
// uploads the video and, with `has_audio`, the sound, and starts it; the files are deleted
// whatever happened; the outcome ("running" with the id, or "failed" with the reason) goes to
// `analysis_told`. A failure after the analysis was created deletes it on the server while a
// token is there.
base::Task<> send_capture(shell::Application& app, Status status, std::filesystem::path video_path,
                          std::filesystem::path wav_path, bool has_audio, std::string peer_name, std::string lang);

// The connection history's correction for a capture of `peer` left by an ended program: the
// newest outgoing entry of that peer closed by the program's end ("app_closed") that started at
// most 120 s before the capture gets the capture's end when it ended earlier. Nothing for
// negative times.
void fix_history(history::List& list, std::uint64_t peer, std::int64_t started, std::int64_t ended);

// Sends the captures found at start-up, one after the other; those too short for the settings'
// minimum are deleted. Each one first corrects the history.
base::Task<> send_leftovers(shell::Application& app);

}  // namespace app::analysis

namespace app {

[[nodiscard]] std::span<const dispatch::Command> analysis_commands();

}  // namespace app
