#include "core/sound/avsync.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace core::audio {

using namespace std::chrono_literals;

namespace {

std::int32_t round_saturating(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::uint32_t AvSync::sound_heard(std::uint32_t heard, Instant now) {
  auto s = state_.lock();
  if (s->picture_shown) {
    const auto age = now > *s->picture_shown ? now - *s->picture_shown : Instant::duration{};
    if (age <= 2s) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age);
      const auto age_ms = static_cast<std::uint32_t>(secs.count() * 1000 +
                                                     std::chrono::nanoseconds(age - secs).count() / 1'000'000);
      const auto offset = static_cast<std::int32_t>(s->picture_stamp + age_ms - heard);
      if (std::abs(static_cast<std::int64_t>(offset)) <= 5000) {
        const auto off = static_cast<float>(offset);
        s->avg_offset = s->avg_offset ? *s->avg_offset + 0.1f * (off - *s->avg_offset) : off;

        if (!s->last_adjust || now - *s->last_adjust >= 2s) {
          s->last_adjust = now;
          const std::int64_t rounded = round_saturating(*s->avg_offset);
          if (std::abs(rounded) > 40) {
            const auto next = static_cast<std::int32_t>(std::clamp<std::int64_t>(s->hold_ms - rounded, -300, 500));
            if (next != s->hold_ms) {
              s->hold_ms = next;
              s->avg_offset.reset();
            }
          }
        }

        if (!s->last_log || now - *s->last_log >= 10s) {
          s->last_log = now;
          std::string holding = "nothing";
          if (s->hold_ms > 0) holding = fmt::format("the sound {} ms", s->hold_ms);
          if (s->hold_ms < 0) holding = fmt::format("the picture {} ms", -std::int64_t{s->hold_ms});
          base::log::info("[sync] sound {} ms {} the picture; holding {}", std::abs(std::int64_t{offset}),
                          offset < 0 ? "ahead of" : "behind", holding);
        }
      }
    }
  }
  return static_cast<std::uint32_t>(std::max(s->hold_ms, 0));
}

std::uint32_t AvSync::video_shown(std::uint32_t stamp, Instant now) {
  auto s = state_.lock();
  s->picture_stamp = stamp;
  s->picture_shown = now;
  return static_cast<std::uint32_t>(std::max(-std::int64_t{s->hold_ms}, std::int64_t{0}));
}

std::int32_t AvSync::hold_ms() { return state_.lock()->hold_ms; }

}  // namespace core::audio
