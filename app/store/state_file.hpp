// Reading the JSON state files of the stores ("recent.json", "history.json"), and keeping a
// broken one for the user before the next save writes over it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace app::store {

// The whole text of `path`; none when it is missing. A file that exists but cannot be read (or a
// folder in its place) is moved aside with one warning under `topic`, and gives none.
[[nodiscard]] std::optional<std::string> read_state_file(const std::filesystem::path& path, std::string_view topic,
                                                         const base::Clock& clock);

// Keeps `text`, the content of the broken `path`, owner-only as "<path>.bad-<unix seconds>"
// and logs one warning under `topic` with `why` and what the store does instead (`instead`).
// `why` is the reader's own description of the fault: it must never quote the file's text,
// which may hold saved passwords.
void keep_broken(const std::filesystem::path& path, std::string_view topic, std::string_view text, std::string_view why,
                 std::string_view instead, const base::Clock& clock);

}  // namespace app::store
