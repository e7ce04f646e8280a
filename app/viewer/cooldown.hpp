// The viewer's connect cooldown: after three counted failures within a minute the next attempt
// must wait, 15 s at first and twice as long with each further wait, up to five minutes. Ten
// minutes without a counted failure bring the wait back to 15 s; a success clears it all. It is
// kept in memory only, in `AppState.cooldown` ("cooldown lock").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace app {

class Cooldown {
public:
  using Instant = base::Clock::Mono;

  // Records one counted failure at `now`; the third within 60 s sets a wait.
  void failed(Instant now);
  // Whole seconds left of the wait at `now`, rounded up; 0 with no wait or once it has passed.
  [[nodiscard]] std::uint64_t seconds_left(Instant now) const;
  // Back to empty: no failures, no wait, level 0.
  void reset() { *this = Cooldown{}; }

private:
  std::vector<Instant> failures_;  // since the last wait was set, oldest first
  std::optional<Instant> until_;
  std::optional<Instant> last_failure_;
  std::uint32_t level_ = 0;  // waits set since the level was last cleared
};

namespace cooldown {

// Whether a failed attempt with `code` counts toward the cooldown: never with a reconnect grant;
// otherwise only the refusals of a host or of its device ID.
[[nodiscard]] bool counts_for(std::string_view code, bool grant);

}  // namespace cooldown

}  // namespace app
