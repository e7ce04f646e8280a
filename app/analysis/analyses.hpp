// The analysis captures' state as the program keeps it (`AppState::analyses`): the one capture
// that runs now, with its open video file and its share of the viewer session's sound tap, and
// the last status of each host's analysis; and the captures found left over at start-up
// (`AppState::leftovers`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/guarded.hpp"
#include "core/sound/tap.hpp"

namespace app::analysis {

// The slot of a viewer session's sound tap, shared with the session's sound player ("tap lock").
using TapSlot = std::shared_ptr<base::Guarded<std::optional<core::audio::WavTap>>>;

// Where one host's analysis stands, as the pages see it.
struct Status {
  std::uint64_t peer_id = 0;
  std::string state;                 // "uploading", "running" or "failed"
  std::optional<std::int64_t> id;    // the account server's identifier, once it has one
  std::optional<std::string> error;  // why it failed
  std::int64_t started = 0;          // the captured session, whole seconds since 1970
  std::int64_t ended = 0;
  std::string kind;  // "analiz" or "ultra"

  // {"peerId", "state", "id", "error", "started", "ended", "kind"}, every key present.
  [[nodiscard]] nlohmann::ordered_json json() const;
  bool operator==(const Status&) const = default;
};

// The capture that runs now.
struct Capture {
  std::string kind;
  std::uint64_t peer_id = 0;
  std::string peer_name;  // at most 64 characters
  std::string lang;       // at most 16 characters
  std::int64_t started = 0;
  std::filesystem::path video_path;
  std::filesystem::path wav_path;
  base::Fd video;  // open for writing
  std::uint64_t bytes = 0;  // appended to the video file so far
  TapSlot tap;              // none: the capture has no sound
};

struct Analyses {
  std::optional<Capture> capture;
  // The newest status of each host, by device ID; in memory only.
  std::map<std::uint64_t, Status> statuses;
};

// What a capture's description file says.
struct Meta {
  std::string kind;
  std::uint64_t peer_id = 0;
  std::string peer_name;
  std::int64_t started = 0;
  std::string lang;
  bool operator==(const Meta&) const = default;
};

// A capture of an earlier run found at start-up.
struct Leftover {
  Meta meta;
  std::filesystem::path video_path;
  std::filesystem::path wav_path;
  std::int64_t ended = 0;  // the video file's modification time
  bool operator==(const Leftover&) const = default;
};

}  // namespace app::analysis
