#include "core/host/video/video_kit.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/fec/fec.hpp"
#include "core/host/video/rate_control.hpp"
#include "core/host/video/screen_fit.hpp"
#include "core/host/video/video_sender.hpp"

namespace core::host {

namespace {

using proto::ViewerMsg;

// Each handler's body is a coroutine of its own taking what it uses as parameters.
base::Task<Step> keyframe_step(SessionState& s, ViewerMsg) {
  s.capture->keyframe.store(true);
  co_return std::nullopt;
}

base::Task<Step> stream_step(SessionState& s, ViewerMsg m) {
  const auto clamped = proto::session::clamp_stream(m.get_if<ViewerMsg::Stream>()->settings);
  s.cells->requested_bitrate.store(clamped.bitrate_kbps);
  {
    auto settings = s.capture->settings.lock();
    *settings = clamped;
  }
  co_return std::nullopt;
}

base::Task<Step> show_cursor_step(SessionState& s, ViewerMsg m) {
  s.capture->show_cursor.store(m.get_if<ViewerMsg::ShowCursor>()->on);
  co_return std::nullopt;
}

base::Task<Step> ack_step(SessionState& s, ViewerMsg m) {
  s.capture->video_acked(m.get_if<ViewerMsg::VideoAck>()->timestamp_ms);
  co_return std::nullopt;
}

base::Task<Step> local_cursor_step(SessionState& s, ViewerMsg) {
  s.capture->local_cursor.store(true);
  co_return std::nullopt;
}

base::Task<Step> decode_stats_step(SessionState& s, ViewerMsg m) {
  s.cells->decode_queue.store(m.get_if<ViewerMsg::DecodeStats>()->queue);
  co_return std::nullopt;
}

base::Task<Step> auto_fps_step(SessionState& s, ViewerMsg m) {
  s.cells->auto_fps.store(m.get_if<ViewerMsg::AutoFps>()->on);
  co_return std::nullopt;
}

base::Task<Step> select_display_step(SessionState& s, ViewerMsg m) {
  const auto* d = m.get_if<ViewerMsg::SelectDisplay>();
  {
    auto display = s.capture->display.lock();
    *display = std::pair(d->x, d->y);
  }
  co_return std::nullopt;
}

base::Task<Step> codecs_step(SessionState& s, ViewerMsg m) {
  s.capture->hevc.store(m.get_if<ViewerMsg::VideoCodecs>()->hevc);
  co_return std::nullopt;
}

// Only the first switch to datagrams asks for a keyframe, so that the new path starts with one.
base::Task<Step> datagram_video_step(SessionState& s, ViewerMsg) {
  if (!s.capture->datagram_video.exchange(true)) s.capture->keyframe.store(true);
  co_return std::nullopt;
}

base::Task<Step> video_loss_step(SessionState& s, ViewerMsg m) {
  const auto* loss = m.get_if<ViewerMsg::VideoLoss>();
  s.cells->fec_ratio.store(loss_ratio(loss->lost_permille, loss->lost_frames));
  auto& worst = s.capture->loss_permille;
  std::uint32_t seen = worst.load();
  while (loss->lost_permille > seen && !worst.compare_exchange_weak(seen, loss->lost_permille)) {
  }
  s.capture->lost_frames.fetch_add(loss->lost_frames);
  co_return std::nullopt;
}

base::Task<Step> fit_screen_step(SessionState& s, std::optional<ScreenFit>& fit, ViewerMsg m) {
  fit_screen(fit, *s.capture, m.get_if<ViewerMsg::FitScreen>()->height, s.permissions.control);
  co_return std::nullopt;
}

base::Task<Step> auto_size_step(SessionState& s, ViewerMsg m) {
  s.capture->auto_size.store(m.get_if<ViewerMsg::AutoSize>()->on);
  co_return std::nullopt;
}

}  // namespace

void VideoPart::handlers(Handlers& h) {
  h.handle<ViewerMsg::RequestKeyframe>(keyframe_step);
  h.handle<ViewerMsg::Stream>(stream_step);
  h.handle<ViewerMsg::ShowCursor>(show_cursor_step);
  h.handle<ViewerMsg::VideoAck>(ack_step);
  h.handle<ViewerMsg::LocalCursor>(local_cursor_step);
  h.handle<ViewerMsg::DecodeStats>(decode_stats_step);
  h.handle<ViewerMsg::AutoFps>(auto_fps_step);
  h.handle<ViewerMsg::SelectDisplay>(select_display_step);
  h.handle<ViewerMsg::VideoCodecs>(codecs_step);
  h.handle<ViewerMsg::DatagramVideo>(datagram_video_step);
  h.handle<ViewerMsg::VideoLoss>(video_loss_step);
  h.handle<ViewerMsg::FitScreen>([this](SessionState& s, ViewerMsg m) { return fit_screen_step(s, fit_, std::move(m)); });
  h.handle<ViewerMsg::AutoSize>(auto_size_step);
}

base::Result<CaptureThread> start_capture(CaptureStart start, capture_loop::CaptureHooks hooks) {
  // ScreenUnavailable is offered on a clone of lane 0 of its own and dropped when the lane is
  // full or closed.
  auto on_unavailable = [lane = start.control]() mutable {
    (void)lane.try_send(proto::HostMsg{proto::HostMsg::ScreenUnavailable{}});
  };
  auto on_display = [events = start.events](capture_loop::Origin origin) mutable {
    (void)events.try_send(HostEvent{HostEvent::SharedDisplay{origin}});
  };
  return CaptureThread::start([start = std::move(start), hooks = std::move(hooks), on_unavailable = std::move(on_unavailable),
                               on_display = std::move(on_display)](std::stop_token stop) mutable {
    // The loop watches the capture record's flag: the session sets it at its end, and an owner
    // that drops the thread without that end (the session's task aborted) sets it through its
    // stop request, so that its join returns.
    std::stop_callback stopping(stop, [capture = start.capture] { capture->stop.store(true); });
    capture_loop::run(std::move(start.capture), std::move(start.video), std::move(start.control),
                      std::move(on_unavailable), std::move(on_display), std::move(hooks));
  });
}

base::Task<void> VideoPart::start(SessionContext& ctx) {
  tasks_.emplace(ctx.executor);
  tasks_->spawn(control_rate(ctx.connection, ctx.state.capture, ctx.state.cells, ctx.control()), "rate control");
  // The error-correction tables are built on the pool while the first picture is being made.
  asio::post(ctx.blocking, [] { fec::prepare(); });
  tasks_->spawn(send_video(ctx.connection, ctx.sealer, ctx.video, ctx.state.cells), "video sender");
  co_await ctx.start_capture([hooks = hooks_](CaptureStart start) { return start_capture(std::move(start), hooks); });
}

base::Task<void> VideoPart::stop(SessionContext&) {
  if (tasks_) co_await tasks_->stop();
}

PartMaker video_part(capture_loop::CaptureHooks hooks) { return make_part<VideoPart>(std::move(hooks)); }

}  // namespace core::host
