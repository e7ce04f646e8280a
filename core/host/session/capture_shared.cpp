#include "core/host/session/capture_shared.hpp"

#include <chrono>

namespace core::host {

namespace {

// Lowers `cell` to `v` unless it already holds less.
void atomic_min(std::atomic<std::uint32_t>& cell, std::uint32_t v) {
  auto cur = cell.load();
  while (v < cur && !cell.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

void CaptureShared::video_acked(std::uint32_t stamp_ms) {
  last_ack.store(stamp_ms);
  acked.store(true);
  const std::uint32_t rtt = capture_shared::now_ms(*clock) - stamp_ms;
  if (rtt < kAckRttLimitMs) atomic_min(min_ack_rtt, rtt);
}

proto::StreamSettings CaptureShared::effective_settings() {
  auto s = *settings.lock();
  if (auto cap = height_cap.load(); cap != 0 && cap < s.max_height) s.max_height = cap;
  return s;
}

namespace capture_shared {

std::uint32_t now_ms(const base::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()) * 1000u +
                                    static_cast<std::uint64_t>(nanos.count()) / 1'000'000u);
}

}  // namespace capture_shared
}  // namespace core::host
