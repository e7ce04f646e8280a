#include "core/host/video/video_kit.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/host/video/rate_control.hpp"
#include "core/host/video/screen_fit.hpp"
#include "core/host/video/video_sender.hpp"

namespace core::host {

namespace {

using proto::ViewerMsg;

template <typename M>
std::size_t tag_of() {
  return ViewerMsg(M{}).index();
}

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

base::Task<Step> fit_screen_step(SessionState& s, ViewerMsg m) {
  if (!s.screen_fit) s.screen_fit = std::make_shared<std::optional<ScreenFit>>();
  auto& cell = *static_cast<std::optional<ScreenFit>*>(s.screen_fit.get());
  fit_screen(cell, *s.capture, m.get_if<ViewerMsg::FitScreen>()->height, s.permissions.control);
  co_return std::nullopt;
}

base::Task<Step> auto_size_step(SessionState& s, ViewerMsg m) {
  s.capture->auto_size.store(m.get_if<ViewerMsg::AutoSize>()->on);
  co_return std::nullopt;
}

}  // namespace

void video_handlers(Handlers& h) {
  h.on[tag_of<ViewerMsg::RequestKeyframe>()] = keyframe_step;
  h.on[tag_of<ViewerMsg::Stream>()] = stream_step;
  h.on[tag_of<ViewerMsg::ShowCursor>()] = show_cursor_step;
  h.on[tag_of<ViewerMsg::VideoAck>()] = ack_step;
  h.on[tag_of<ViewerMsg::LocalCursor>()] = local_cursor_step;
  h.on[tag_of<ViewerMsg::DecodeStats>()] = decode_stats_step;
  h.on[tag_of<ViewerMsg::AutoFps>()] = auto_fps_step;
  h.on[tag_of<ViewerMsg::SelectDisplay>()] = select_display_step;
  h.on[tag_of<ViewerMsg::VideoCodecs>()] = codecs_step;
  h.on[tag_of<ViewerMsg::DatagramVideo>()] = datagram_video_step;
  h.on[tag_of<ViewerMsg::VideoLoss>()] = video_loss_step;
  h.on[tag_of<ViewerMsg::FitScreen>()] = fit_screen_step;
  h.on[tag_of<ViewerMsg::AutoSize>()] = auto_size_step;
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
                               on_display = std::move(on_display)]() mutable {
    capture_loop::run(std::move(start.capture), std::move(start.video), std::move(start.control),
                      std::move(on_unavailable), std::move(on_display), std::move(hooks));
  });
}

void use_video(SessionKit& kit, capture_loop::CaptureHooks hooks) {
  video_handlers(kit.handlers);
  kit.start.capture = [hooks = std::move(hooks)](CaptureStart start) { return start_capture(std::move(start), hooks); };
  kit.start.send_video = [](quic::Connection c, SharedSealer sealer, base::Channel<proto::HostMsg> frames,
                            std::shared_ptr<StreamCells> cells) {
    return send_video(std::move(c), std::move(sealer), std::move(frames), std::move(cells));
  };
  kit.start.rate_control = [](quic::Connection c, std::shared_ptr<CaptureShared> capture,
                              std::shared_ptr<StreamCells> cells, ControlLane control) {
    return control_rate(std::move(c), std::move(capture), std::move(cells), std::move(control));
  };
}

}  // namespace core::host
