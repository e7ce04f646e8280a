#include "app/viewer/cooldown.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

namespace app {

namespace {

constexpr std::int64_t cooldown_whole_seconds(base::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void Cooldown::failed(Instant now) {
  if (last_failure_ && cooldown_whole_seconds(now - *last_failure_) >= 600) level_ = 0;
  last_failure_ = now;
  std::erase_if(failures_, [now](Instant t) { return cooldown_whole_seconds(now - t) >= 60; });
  const bool third = failures_.size() >= 2;
  failures_.push_back(now);
  if (!third) return;
  const std::uint64_t wait = std::min<std::uint64_t>(15ULL << std::min<std::uint32_t>(level_, 5), 300);
  ++level_;
  until_ = now + std::chrono::seconds(wait);
  failures_.clear();
}

std::uint64_t Cooldown::seconds_left(Instant now) const {
  if (!until_ || *until_ < now) return 0;
  const double left = std::chrono::duration<double>(*until_ - now).count();
  const double up = std::ceil(left);
  if (!(up > 0)) return 0;
  if (up >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(up);
}

namespace cooldown {

bool counts_for(std::string_view code, bool grant) {
  if (grant) return false;
  static constexpr std::array<std::string_view, 9> counted = {
      "busy",         "rejected",    "no_answer",     "try_later",     "locked_out",
      "host_offline", "bad_identity", "password_only", "wrong_password"};
  return std::ranges::find(counted, code) != counted.end();
}

}  // namespace cooldown

}  // namespace app
