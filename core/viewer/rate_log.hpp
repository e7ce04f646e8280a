// The viewer's log of the host's rate reports. A report comes about once a second: each one is
// logged at debug level, and once a minute one line at info level sums the minute up (the host's
// last target, the rate received and the round trip on average, the frames lost), so that a long
// session's log stays short.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace core::viewer {

inline constexpr std::chrono::seconds rate_summary_period{60};

class RateLog {
public:
  // Counts the minute from `start`.
  explicit RateLog(base::Clock::Mono start) : since_(start) {}

  // One report: the host's target and round trip, the rate received since the last one, and
  // the frames lost since the last one. Logs it at debug level and, once a minute has passed
  // since the last summary, the summary at info level.
  void report(base::Clock::Mono now, std::uint32_t target_kbps, std::uint32_t received_kbps, std::uint32_t rtt_ms,
              std::uint64_t lost_frames);

  // The summary of the reports since the last one; none before the first.
  [[nodiscard]] std::optional<std::string> summary() const;

private:
  base::Clock::Mono since_;
  std::uint64_t reports_ = 0;
  std::uint64_t received_sum_ = 0;
  std::uint64_t rtt_sum_ = 0;
  std::uint64_t lost_ = 0;
  std::uint32_t received_min_ = 0;
  std::uint32_t received_max_ = 0;
  std::uint32_t target_ = 0;
};

}  // namespace core::viewer
