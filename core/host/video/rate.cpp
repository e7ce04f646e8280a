#include "core/host/video/rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::host {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t inc(std::uint32_t v) { return v == kMax ? v : v + 1; }
std::uint32_t sat(std::uint64_t v) { return v > kMax ? kMax : static_cast<std::uint32_t>(v); }
std::uint32_t minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint32_t bitrate_cap_kbps(std::uint32_t fps, std::uint64_t pixels) {
  const double cap = std::round(static_cast<double>(std::max<std::uint32_t>(fps, 1)) *
                                static_cast<double>(pixels) * 0.48 / 1000.0);
  if (!(cap > 0)) return 0;
  if (cap >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(cap);
}

RateDecision RateController::step(const RateInput& in) {
  // Observations.
  const std::uint32_t delay = in.delay_ms.value_or(0);
  const bool trouble = in.stalls > 0 || in.rtt_high || in.loss_permille >= 30 || delay > 80;
  fps_steps = inc(fps_steps);
  const std::uint32_t asked = std::max<std::uint32_t>(in.fps, 1);
  fps = in.auto_fps ? std::min(fps, asked) : asked;

  // Bounds.
  const std::uint32_t floor = std::min<std::uint32_t>(in.max_kbps, 300);
  std::uint32_t ceiling = in.max_kbps;
  if (in.pixels != 0) ceiling = std::max(std::min(in.max_kbps, bitrate_cap_kbps(fps, in.pixels)), floor);

  const std::uint32_t rate = kbps < floor ? floor : std::min(kbps, ceiling);
  kbps = rate;

  // Loss.
  bool loss = false;
  if (in.lost_frames > 0) {
    if (loss_quiet < 5 || trouble) {
      good_kbps = 0;
      loss = true;
    } else {
      const std::uint32_t carried = in.sent_kbps ? std::min(*in.sent_kbps, rate) : rate;
      loss = carried > good_kbps;
    }
    loss_quiet = 0;
  } else {
    if (trouble) good_kbps = 0;
    loss_quiet = inc(loss_quiet);
  }
  const bool heavy = delay > 250 || loss;
  const bool cut = heavy || trouble;

  // Load.
  busy_steps = in.busy_pct && *in.busy_pct > 85 ? inc(busy_steps) : 0;
  const bool busy = busy_steps >= 2;
  const bool queued = in.decode_queue && *in.decode_queue >= 5;
  const bool slow = busy || queued;

  clean_steps = cut || slow ? 0 : inc(clean_steps);
  const bool app_limited =
      in.sent_kbps && static_cast<std::uint64_t>(*in.sent_kbps) * 100 < static_cast<std::uint64_t>(rate) * 60;

  // Episode bookkeeping.
  if (cut && !in_trouble) {
    trouble_noted = false;
    if (probe_reached) probe_level = inc(probe_level);
    probe_growth = 0;
    probe.reset();
    probe_reached = false;
  }
  if (cut && !app_limited && !trouble_noted) {
    trouble_rate = rate;
    trouble_noted = true;
  }
  if (cut) {
    in_trouble = true;
  } else if (in_trouble) {
    if (clean_steps >= 2) in_trouble = in_loss = false;
  } else {
    in_trouble = in_loss = false;
  }
  if (!in_trouble && clean_steps >= 30) loss_floor.reset();

  // Proposal.
  const std::uint64_t r = rate;
  std::uint32_t p = rate;
  std::uint32_t low = 0;
  if (loss && !in_loss) {
    in_loss = true;
    p = std::min(minus(rate, 180), rate / 2);
    if (!trouble) {
      if (loss_floor) {
        low = std::min(*loss_floor, rate);
      } else {
        loss_floor = rate / 2;
        low = rate / 2;
      }
    }
  } else if (heavy) {
    if (loss) loss_floor.reset();  // a second loss in one episode
    p = std::min(minus(rate, 180), static_cast<std::uint32_t>(r * 7 / 10));
  } else if (trouble) {
    p = std::min(minus(rate, 180), static_cast<std::uint32_t>(r * 85 / 100));
  } else if (clean_steps <= 1) {
    p = rate;
  } else if (!trouble_rate) {
    p = ceiling;
  } else {
    std::uint32_t t = *trouble_rate;
    const std::uint64_t period = 10ull << std::min<std::uint32_t>(probe_level, 4);
    if (t <= sat(r + std::max<std::uint32_t>(t / 20, 180)) && clean_steps % period == 0) {
      const std::uint32_t base = probe_level == 0 ? std::max<std::uint32_t>(t / 10, 360) : t / 10;
      const std::uint64_t grown = static_cast<std::uint64_t>(base) << std::min<std::uint32_t>(probe_growth, 32);
      const std::uint32_t old = t;
      t = sat(static_cast<std::uint64_t>(t) + std::min<std::uint64_t>(grown, t));
      trouble_rate = t;
      if (probe_reached) {
        probe_level = 0;
        probe_growth = std::min<std::uint32_t>(probe_growth + 1, 4);
      }
      probe = Probe{old, rate};
      probe_reached = false;
    }
    if (t <= rate || t - rate <= std::max<std::uint32_t>(t / 20, 180))
      p = rate;
    else
      p = sat(r + std::max<std::uint32_t>((t - rate) / 2, 180));
  }

  // New bitrate.
  const std::uint32_t v = std::max(p, low);
  const std::uint32_t next = v < floor ? floor : std::min(v, ceiling);
  const std::uint32_t moved = next > rate ? next - rate : rate - next;
  if (next == floor || next == ceiling || moved >= 180) kbps = next;

  if (probe && kbps > probe->kbps && kbps >= probe->trouble_before) probe_reached = true;

  recent = {rate, recent[0], recent[1]};
  if (clean_steps >= 3) good_kbps = std::max(good_kbps, std::min({recent[0], recent[1], recent[2]}));

  // Picture height.
  height_steps = inc(height_steps);
  bool slowdown = slow;
  bool record_cap = busy;
  if (!in.auto_size) {
    height_cap.reset();
  } else if (in.height > 480 && busy && (!height_cap || *height_cap >= 481)) {
    if (height_steps > 1) {
      const std::uint32_t target = in.height >= 1081 ? 1080 : in.height >= 721 ? 720 : 480;
      height_cap = height_cap ? std::min(*height_cap, target) : target;
      if (height_lifted) height_hold = std::min<std::uint32_t>(2 * height_hold, 960);
      height_lifted = false;
      height_steps = 0;
    }
    slowdown = queued;
    record_cap = false;
  } else {
    const auto before = height_cap;
    if (height_cap && clean_steps >= height_hold) {
      height_cap.reset();
      height_lifted = true;
      height_steps = 0;
    }
    if (in.height > 480 && !busy && (!before || *before >= 481)) {
      slowdown = queued;
      record_cap = false;
    } else if (height_cap) {
      const bool near = static_cast<std::uint64_t>(in.height) <= static_cast<std::uint64_t>(*height_cap) + 8;
      record_cap = busy && near;
      slowdown = near ? slow : queued;
    }
  }

  // Frame rate.
  if (in.auto_fps && fps_steps >= 2) {
    const std::uint32_t minimum = std::min<std::uint32_t>(asked, 10);
    if (clean_steps >= 60) fps_cap.reset();
    const bool reduce = slowdown || (cut && kbps <= floor);
    if (reduce) {
      if (record_cap) fps_cap = fps_cap ? std::min(*fps_cap, fps) : fps;
      const std::uint32_t lower = std::max(static_cast<std::uint32_t>(static_cast<std::uint64_t>(fps) * 3 / 4), minimum);
      if (lower != fps) {
        fps = lower;
        fps_steps = 0;
      }
    } else if (clean_steps >= 5 && fps < asked) {
      std::uint32_t target = std::min(asked, sat(static_cast<std::uint64_t>(fps) + 5));
      if (fps_cap) target = std::min(target, minus(*fps_cap, 1));
      if (target > fps) {
        fps = target;
        fps_steps = 0;
      }
    }
  }

  return RateDecision{height_cap, kbps, fps};
}

}  // namespace core::host
