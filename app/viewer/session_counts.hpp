// What one viewer session counts for its history entry: the inputs sent, and whether the host's
// sound and this machine's microphone were ever switched on. `viewer_connect` makes one record
// per attempt and hands it to that session's event pump; the commands count into the record of
// the session running now (`AppState::session_counts`), so a session replaced before its pump
// closes keeps its own figures.
#pragma once

#include <atomic>
#include <cstdint>

namespace app {

struct SessionCounts {
  std::atomic<std::uint64_t> inputs{0};
  std::atomic<bool> sound{false};
  std::atomic<bool> microphone{false};
};

}  // namespace app
