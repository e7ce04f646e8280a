#include "core/host/video/rate_control.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace core::host {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(kNone)) return kNone;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t AckFloor::delay(std::uint32_t ack_min, base::Clock::Mono now) {
  if (!started_) {
    started_ = now;
    current_ = ack_min;
  } else if (now - *started_ >= kWindow) {
    previous_ = current_;
    current_ = ack_min;
    started_ = now;
  } else {
    current_ = current_ ? std::min(*current_, ack_min) : ack_min;
  }
  const std::uint32_t floor = previous_ ? std::min(*previous_, *current_) : *current_;
  return ack_min - floor;
}

bool rtt_high(std::chrono::nanoseconds current, std::chrono::nanoseconds minimum) {
  const std::chrono::nanoseconds margin = minimum > std::chrono::milliseconds(80) ? minimum : std::chrono::milliseconds(80);
  return current > minimum + margin;
}

std::string height_line(std::uint32_t cap) {
  const std::string what = cap == 0 ? std::string("as asked") : fmt::format("at most {}", cap);
  return fmt::format("[host] picture height {} (host busy)", what);
}

base::Task<void> control_rate(std::shared_ptr<VideoLink> link, std::shared_ptr<CaptureShared> capture,
                              std::shared_ptr<StreamCells> cells, outbox::LaneSender<proto::HostMsg> control,
                              base::Clock& clock) {
  const std::uint32_t start_fps = capture->settings.lock()->fps;
  RateController rc(cells->requested_bitrate.load(), start_fps);

  // The first tick comes at once: it only starts the counting.
  auto last = clock.now();
  auto next = last + std::chrono::seconds(1);
  capture->bytes_sent.store(0);
  capture->busy_us.store(0);
  std::optional<std::chrono::nanoseconds> min_rtt;
  AckFloor floor;

  std::uint32_t seconds = 0;
  for (;;) {
    co_await clock.sleep_until(next);
    ++seconds;
    const auto now = clock.now();
    next += std::chrono::seconds(1);
    if (next <= now) next = now + std::chrono::seconds(1);  // missed ticks are not made up

    const std::uint64_t bytes = capture->bytes_sent.exchange(0);
    const double dt = std::max(std::chrono::duration<double>(now - last).count(), 0.001);
    last = now;
    const std::uint64_t busy = capture->busy_us.exchange(0);

    const auto rtt = link->stats().rtt;
    const std::uint32_t rtt_ms =
        clamp_u32(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count()));
    capture->rtt_ms.store(rtt_ms);
    if (!min_rtt || rtt < *min_rtt) min_rtt = rtt;
    const bool high = rtt_high(rtt, *min_rtt);

    const std::uint32_t ack_min = capture->min_ack_rtt.exchange(kNoAckRtt);
    const std::uint32_t queue = cells->decode_queue.exchange(kNone);
    const std::uint32_t stalls = capture->stalls.exchange(0);
    std::optional<std::uint32_t> delay;
    if (ack_min != kNoAckRtt) delay = floor.delay(ack_min, now);
    const std::uint32_t loss_permille = capture->loss_permille.exchange(0);
    const std::uint32_t lost_frames = capture->lost_frames.exchange(0);

    const std::uint32_t old_kbps = rc.kbps, old_fps = rc.fps;
    const auto old_cap = rc.height_cap;
    RateDecision d;
    {
      auto settings = capture->settings.lock();
      RateInput in;
      in.delay_ms = delay;
      if (queue != kNone) in.decode_queue = queue;
      in.sent_kbps = clamp_u32(static_cast<double>(bytes) * 8.0 / 1000.0 / dt);
      if (seconds > kBusySettleSeconds) in.busy_pct = clamp_u32(static_cast<double>(busy) / 10'000.0 / dt);
      in.stalls = stalls;
      in.loss_permille = loss_permille;
      in.lost_frames = lost_frames;
      in.max_kbps = cells->requested_bitrate.load();
      in.pixels = capture->pixels.load();
      in.fps = settings->fps;
      in.height = capture->encoded_height.load();
      in.rtt_high = high;
      in.auto_fps = cells->auto_fps.load();
      in.auto_size = capture->auto_size.load();
      d = rc.step(in);
    }
    if (d.kbps != old_kbps || d.fps != old_fps || d.height_cap != old_cap)
      base::log::debug("[host] rate {} kbps {} fps -> {} kbps {} fps (rtt {} ms)", old_kbps, old_fps, d.kbps, d.fps,
                       rtt_ms);

    capture->fps_cap.store(d.fps);
    const std::uint32_t cap = d.height_cap.value_or(0);
    if (capture->height_cap.exchange(cap) != cap) base::log::info("{}", height_line(cap));
    {
      auto settings = capture->settings.lock();
      if (settings->bitrate_kbps != d.kbps) settings->bitrate_kbps = d.kbps;
    }
    control.try_send(proto::HostMsg::Stats{d.kbps, rtt_ms});
  }
}

base::Task<void> control_rate(quic::Connection connection, std::shared_ptr<CaptureShared> capture,
                              std::shared_ptr<StreamCells> cells, outbox::LaneSender<proto::HostMsg> control) {
  base::Clock& clock = *capture->clock;
  return control_rate(quic_link(std::move(connection)), std::move(capture), std::move(cells), std::move(control),
                      clock);
}

}  // namespace core::host
