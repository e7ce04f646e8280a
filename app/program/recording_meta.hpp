// What the recording start keeps of a viewer-side recording under its ID, for the upload queue
// to read when the recording's file is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

struct RecordingMeta {
  std::optional<std::int64_t> team;  // the team the page opened the recording for
  std::filesystem::path path;        // the recording file
  std::optional<std::string> account;  // the account signed in when the recording started
  std::uint64_t peer_id = 0;         // the recorded device (0 when the partner has no ID)
  std::uint64_t opened = 0;          // when the page opened it (UNIX seconds; 0: not given)
  std::uint64_t started = 0;         // when the recording started (UNIX seconds)
  bool upload = false;               // marked for upload to the team's storage at its start
};

}  // namespace app
