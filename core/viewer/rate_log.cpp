#include "core/viewer/rate_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace core::viewer {

void RateLog::report(base::Clock::Mono now, std::uint32_t target_kbps, std::uint32_t received_kbps,
                     std::uint32_t rtt_ms, std::uint64_t lost_frames) {
  base::log::debug("[rate] host target {} kbps, received {} kbps, rtt {} ms", target_kbps, received_kbps, rtt_ms);
  received_min_ = reports_ == 0 ? received_kbps : std::min(received_min_, received_kbps);
  received_max_ = reports_ == 0 ? received_kbps : std::max(received_max_, received_kbps);
  ++reports_;
  received_sum_ += received_kbps;
  rtt_sum_ += rtt_ms;
  lost_ += lost_frames;
  target_ = target_kbps;
  if (now - since_ < rate_summary_period) return;
  if (auto line = summary()) base::log::info("{}", *line);
  *this = RateLog(now);
}

std::optional<std::string> RateLog::summary() const {
  if (reports_ == 0) return std::nullopt;
  return fmt::format(
      "[rate] last minute: host target {} kbps, received {} kbps on average ({} to {}), rtt {} ms on average, "
      "{} frames lost",
      target_, received_sum_ / reports_, received_min_, received_max_, rtt_sum_ / reports_, lost_);
}

}  // namespace core::viewer
