// The AI frame store (`AppState.ai_frames`, "frames lock"): still pictures of the hosts' screens
// that the viewer's page hands in during its sessions, kept in memory for a quick AI summary of
// recent sessions with a host.
//
// Per host it keeps at most 48 pictures, sorted by their wall-clock time and thinned evenly once
// full (the oldest and the newest always stay); pictures and the periods in which a password
// field had the focus on the host live at most three hours. A period in which a password field
// had the focus (with 4 s of margin on both sides) deletes the pictures taken in it and refuses
// new ones. The store belongs to one account (`owner`): pictures of another account are never
// picked, and sign-out empties it (`clear`).
//
// Times: `wall` is whole seconds since 1970 as the caller read them; `now` is the monotonic clock,
// which decides expiry when the wall clock jumps. Every member is called with "frames lock"
// held; nothing here locks, waits or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace app::ai {

using Mono = base::Clock::Mono;

// One picture: its time as the page gave it, when it was stored, and the Base64 text of a JPEG.
struct AiFrame {
  std::int64_t wall = 0;
  Mono arrived;
  std::string jpeg;
};

// A time in which a password field had the focus; open while `end` is none.
struct SecretPeriod {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
  std::optional<Mono> closed_at;
};

// A session asked about: start and end in seconds since 1970, both included.
using Span = std::pair<std::int64_t, std::int64_t>;

inline constexpr std::size_t max_frames_per_host = 48;
inline constexpr std::size_t max_picked = 24;
inline constexpr std::size_t min_jpeg_size = 4;
inline constexpr std::size_t max_jpeg_size = 716'800;
inline constexpr std::int64_t keep_seconds = 10'800;
// The margin around a password field's focus, on both sides.
inline constexpr std::int64_t secret_margin = 4;

struct Frames {
  std::string owner;                                          // the account's e-mail; "" at start
  std::map<std::uint64_t, std::vector<AiFrame>> frames;       // per host, oldest first
  std::map<std::uint64_t, std::vector<SecretPeriod>> secret_periods;
  std::map<std::uint64_t, std::uint64_t> sessions;            // the newest viewer session per host

  // Stores a picture after every picture of its time or earlier; when the host held 48, removes
  // the middle picture whose neighbours are closest together (the first such on a tie).
  void add(std::uint64_t host, std::int64_t wall, Mono arrived, std::string jpeg);
  // A text-focus report: `on` when a password field has the focus. Opens a period (starting 4 s
  // before `wall`, deleting the pictures from then on) or closes the open one (ending 4 s after).
  void secret(std::uint64_t host, bool on, std::int64_t wall, Mono now);
  // The pump's report of session `session`: dropped when a different session of the host is known.
  void text_focus(std::uint64_t host, std::uint64_t session, bool on, std::int64_t wall, Mono now);
  // A viewer session is up: kept unless a newer one of the host is known; closes an open period.
  void session_started(std::uint64_t host, std::uint64_t session, std::int64_t wall, Mono now);
  // The session closed: when it is the known one, forgets it and closes an open period.
  void session_ended(std::uint64_t host, std::uint64_t session, std::int64_t wall, Mono now);
  // Drops the pictures stored, and the closed periods closed, three hours or more before `now`.
  void prune(Mono now);
  // The same by the wall clock (pictures and period ends three hours or more before `wall`), then
  // `prune(now)`.
  void prune_wall(Mono now, std::int64_t wall);
  // Up to 24 pictures of `host` inside `sessions`, evenly chosen, oldest first; none unless
  // `email` is the store's non-empty owner.
  [[nodiscard]] std::vector<std::pair<std::int64_t, std::string>> pick(std::string_view email, std::uint64_t host,
                                                                       const std::vector<Span>& sessions, Mono now);
  // Deletes the pictures of `host` inside `sessions`.
  void forget(std::uint64_t host, const std::vector<Span>& sessions);
  // Whether `wall` falls into a password-field period of `host`.
  [[nodiscard]] bool in_secret(std::uint64_t host, std::int64_t wall) const;

  // Sign-out: empties every collection in place and the owner; the store is as new.
  void clear() {
    frames.clear();
    secret_periods.clear();
    sessions.clear();
    owner.clear();
  }
};

// Whether `jpeg` may be stored: 4 to 716800 bytes of the Base64 alphabet, beginning "/9j/" (the
// start of a JPEG file).
[[nodiscard]] bool jpeg_text_ok(std::string_view jpeg);

// A device ID as the pages give it: an optional "+", then decimal digits only, no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_device_id(std::string_view text);

// The wall clock in whole seconds since 1970; 0 before.
[[nodiscard]] std::int64_t wall_seconds(const base::Clock& clock);

}  // namespace app::ai
