#include "core/host/video/capture_loop.hpp"

#include <thread>

#include "base/asio.hpp"
#include "base/log.hpp"
#include "core/services/input/input.hpp"

namespace core::host::capture_loop {

using namespace std::chrono_literals;

std::vector<proto::DisplayEntry> display_entries(const std::vector<DisplayInfo>& displays,
                                                 const std::optional<capture::DisplayRect>& rect) {
  std::vector<proto::DisplayEntry> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    proto::DisplayEntry e{};
    e.x = d.x;
    e.y = d.y;
    e.width = d.width;
    e.height = d.height;
    e.primary = d.primary;
    e.current = rect && rect->x == d.x && rect->y == d.y;
    out.push_back(e);
  }
  return out;
}

namespace {

constexpr auto kStep = 100ms;

// Waits `total` in steps of 100 ms, ending early once stop is set.
void back_off(CaptureShared& shared, CaptureHooks& hooks, std::chrono::milliseconds total) {
  for (auto waited = 0ms; waited < total; waited += kStep) {
    if (shared.stop.load()) return;
    hooks.pause(kStep);
  }
}

}  // namespace

void run(std::shared_ptr<CaptureShared> shared, capture_shared::VideoOut out, outbox::LaneSender<proto::HostMsg> control,
         std::function<void()> on_unavailable, std::function<void(Origin)> on_display, CaptureHooks hooks) {
  if (!hooks.pause) hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!hooks.make_encoder) hooks.make_encoder = real_encoder();

  if (auto kind = capture::capture_loop::unsupported_session()) {
    base::log::warn("[capture] screen capture is not supported here ({})", *kind);
    on_unavailable();
    while (!shared->stop.load()) hooks.pause(kStep);
    return;
  }

  asio::io_context io(1);
  if (!hooks.open) {
    hooks.open = [&io](const capture::CaptureOptions& o) {
      std::optional<base::Result<std::unique_ptr<capture::CaptureSource>>> opened;
      asio::co_spawn(io, capture::create_capture_inner(o), [&](std::exception_ptr e, auto r) {
        if (e) std::rethrow_exception(e);
        opened = std::move(r);
      });
      io.restart();
      io.run();
      if (!opened) return base::Result<std::unique_ptr<capture::CaptureSource>>(std::unexpected(base::Error("open step")));
      return std::move(*opened);
    };
  }

  std::uint32_t attempts = 0;
  std::optional<std::vector<proto::DisplayEntry>> announced;
  std::optional<Origin> reported;  // none: never reported
  bool had_rect = false;
  Announced codecs{proto::VideoCodec::H264, proto::VideoCodec::H264};
  EncodeEnv env{*shared, out, control, codecs, hooks.make_encoder};
  base::Clock& clock = *shared->clock;

  auto count_failure = [&](bool log_open, const base::Error& e) {
    if (log_open) {
      if (attempts <= 3) base::log::warn("[capture] open failed (attempt {}): {}", attempts, e);
    } else {
      base::log::error("[capture] loop error (attempt {}): {}", attempts, e);
    }
    if (attempts == 3) on_unavailable();
    back_off(*shared, hooks, attempts < 3 ? 1000ms : 3000ms);
  };

  while (!shared->stop.load()) {
    const proto::StreamSettings settings = shared->effective_settings();
    const bool show_cursor = shared->show_cursor.load();
    const auto display = *shared->display.lock();
    const auto region = *shared->region.lock();
    const auto window = *shared->window.lock();

    capture::CaptureOptions options;
    options.display = display;
    options.max_height = settings.max_height;
    options.fps = settings.fps;
    options.show_cursor = show_cursor;
    auto opened = hooks.open(options);
    if (!opened) {
      if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
      const base::Error e = std::move(opened.error());
      count_failure(true, e);
      continue;
    }
    std::unique_ptr<capture::CaptureSource> source = std::move(*opened);
    const std::vector<DisplayInfo> displays;  // this platform names no displays

    const auto rect = source->display_rect();
    const Origin origin = rect ? Origin(std::pair(rect->x, rect->y)) : Origin();
    const bool report = !reported || had_rect != rect.has_value() || (rect && *reported != origin);
    if (report) {
      on_display(origin);
      reported = origin;
    }
    had_rect = rect.has_value();

    {
      std::vector<capture::DisplayRect> rects;
      for (const auto& d : displays) rects.push_back({d.x, d.y, d.width, d.height});
      if (rect) rects.push_back(*rect);
      auto space = shared->pointer_display->lock();
      space->shown = rect;
      space->desktop = input::desktop_bounds(rects);
    }

    auto entries = display_entries(displays, rect);
    if (!announced || *announced != entries) {
      if (control.blocking_send(proto::HostMsg::Displays{entries})) announced = std::move(entries);
    }

    const auto began = clock.now();
    auto result = encode_loop(EncodeStart{std::move(source), settings, show_cursor, display, region, window}, env);
    if (result && *result) {
      attempts = 0;
      continue;
    }
    if (result) return;  // stop
    if (shared->stop.load()) return;
    attempts = clock.now() - began >= 5s ? 1 : (attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1);
    count_failure(false, result.error());
  }
}

}  // namespace core::host::capture_loop
