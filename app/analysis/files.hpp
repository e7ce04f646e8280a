// An analysis capture's files in the analysis folder: "analysis-{start}-{n}.video" (the page's
// recorder chunks as they came), ".wav" beside it (the host's sound, 16 kHz mono 16-bit) and
// ".json" (the description, `Meta`). Every file is created private to the user (0600): they hold
// the remote screen and sound. Captures left by an earlier run are found, checked and repaired
// here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/analysis/analyses.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace app::analysis {

// The kinds the account server knows.
[[nodiscard]] bool valid_kind(std::string_view kind);

// The video and WAV paths of a new capture started at `started`: the numbers are the start and a
// counter of the process that grows with every call.
[[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path> paths(const std::filesystem::path& folder,
                                                                           std::int64_t started);
// The description file of a capture: the video path with the extension "json".
[[nodiscard]] std::filesystem::path meta_path(const std::filesystem::path& video_path);

// Deletes the video, the WAV and the description file; a failed deletion is ignored.
void remove(const std::filesystem::path& video_path, const std::filesystem::path& wav_path);

// Creates (or truncates) a file for writing, private to the user.
[[nodiscard]] base::Result<base::Fd> create_private(const std::filesystem::path& path);
// Appends all of `bytes`, retrying interrupted writes; a write that writes nothing fails with
// "failed to write whole buffer".
[[nodiscard]] base::Status write_all(int fd, std::span<const std::uint8_t> bytes);

// The description as one compact JSON object {"kind", "peerId", "peerName", "started", "lang"}.
[[nodiscard]] std::string meta_text(const Meta& meta);
[[nodiscard]] base::Status write_meta(const std::filesystem::path& path, const Meta& meta);
// A description read back: an object with the five keys (others ignored), or the five values
// as an array in that order.
[[nodiscard]] base::Result<Meta> parse_meta(const nlohmann::json& value);

// Puts the right sizes into the header of a WAV tap that was not finished; the whole seconds of
// sound in it. Fails with "not a tap" when the file does not look like one (it stays unchanged),
// or with the file's error.
[[nodiscard]] base::Result<std::uint64_t> fix_wav(const std::filesystem::path& path);

// The captures in `folder` worth sending: a description, a known kind, a modification time
// more than 9 s and at least `minimum_minutes` after the start. Every other file whose name
// begins with "analysis-" and belongs to none of them is deleted. No folder: none.
[[nodiscard]] std::vector<Leftover> leftovers(const std::filesystem::path& folder, std::uint32_t minimum_minutes);

}  // namespace app::analysis
