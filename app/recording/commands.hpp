// The viewer's recording commands:
//   `recording_start` {id, ext, partner, opening?}: opens a new file in the downloads folder;
//     its path, or null when the page cancelled this id before;
//   `recording_confirm` {id}: the page records; "unknown" for no open recording or one too late;
//   `recording_chunk` (raw body, header "x-recording" = the id): appends the body;
//   `recording_alive` {id}: keeps a recording that receives data open; "recording_closed";
//   `recording_cancel` {id}: drops the open recording, or remembers the id for its start;
//   `recording_stream` {id}: the program's recorder writes the session into the recording;
//   `recording_stream_pause` {paused};
//   `recording_stop` {id, incomplete?} (asynchronous): true when the file was kept, false when
//     nothing was recorded, or "recording_closed", "recording_incomplete", an I/O error's text.
// Events: "recording-split" (id), "recording-cleanup-failed" (path).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"

namespace app::recording {

inline constexpr std::string_view split_event = "recording-split";
inline constexpr std::string_view cleanup_failed_event = "recording-cleanup-failed";

// What the page knew of its team's recording policy when it started recording.
struct Opening {
  std::uint64_t at = 0;
  std::optional<std::string> account;
  std::optional<std::int64_t> team;
};
// An object, or an array in the order at, account, team (missing ones at the end take their
// defaults).
base::Result<Opening> read_opening(const nlohmann::json& v);

// The outcome of a stop that did not fail.
struct Missing {};
struct Discarded {};
struct Saved {
  std::uint64_t size = 0;
};
using Stopped = std::variant<Missing, Discarded, Saved>;

// Sets the running viewer session's recording flag, which the host shows as its badge
// ("viewer lock").
void recording_badge(AppState& state, bool on);
// Drops the metadata of `id`.
void forget_recording(AppState& state, const std::string& id);
// Takes the recording `id` out and decides its file's fate.
base::Result<Stopped> stop_recording(AppState& state, const std::string& id, bool incomplete);

[[nodiscard]] std::span<const dispatch::Command> recording_commands();

}  // namespace app::recording

namespace app::dispatch {
template <>
struct ArgReader<recording::Opening> {
  static base::Result<recording::Opening> read(const nlohmann::json& v) { return recording::read_opening(v); }
};
}  // namespace app::dispatch
