#include "app/viewer/video_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/viewer/clip_commands.hpp"
#include "app/viewer/connect_report.hpp"
#include "app/viewer/video_relay.hpp"
#include "app/viewer/viewer_history.hpp"
#include "proto/session.hpp"
#include "proto/session_json.hpp"

namespace app {

using core::viewer::ViewerHandle;
using dispatch::Answer;
using dispatch::Args;
using proto::ViewerMsg;

namespace {

base::Task<Answer> viewer_video_pull(Args a) {
  TL_CO_TAKE(st, a.state());
  const std::shared_ptr<AppState> keep = st;
  TL_CO_TAKE(token, a.get<std::uint32_t>("token"));
  TL_CO_TAKE(seq, a.get<std::uint64_t>("seq"));
  auto pull = pull_video_frames(*keep, token, seq);
  TL_CO_TAKE(records, co_await std::move(pull));
  co_return dispatch::Reply::records(std::move(records));
}

Answer viewer_video_keyframe(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(token, a.get<std::uint32_t>("token"));
  auto viewer = state.viewer.lock();
  {
    auto out = state.video_out.lock();
    if (!*out || (*out)->token != token || (*out)->session != state.connect_attempt.load()) return false;
  }
  if (*viewer) (*viewer)->send(ViewerMsg{ViewerMsg::RequestKeyframe{}});
  return true;
}

Answer viewer_video_shown(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(stamp, a.get<std::uint32_t>("stamp"));
  std::optional<std::pair<std::uint64_t, std::shared_ptr<core::route::diag::ConnectTrace>>> trace;
  std::swap(trace, *state.connect_trace.lock());
  if (trace && trace->second) send_connect_report(a.handle(), state, a.runtime(), *trace->second, "ok");
  std::uint32_t hold = 0;
  (void)with_viewer(state, [&](ViewerHandle& h) {
    if (h.avsync()) hold = h.avsync()->video_shown(stamp, state.clock->now());
  });
  return hold;
}

Answer viewer_decode_stats(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(queue, a.get<std::uint16_t>("queue"));
  TL_TAKE(fps, a.get<std::uint16_t>("fps"));
  TL_TAKE(decode_ms, a.get<std::uint16_t>("decodeMs"));
  send_to_viewer(*st, ViewerMsg{ViewerMsg::DecodeStats{queue, fps, decode_ms}});
  return nullptr;
}

Answer viewer_hold(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(on, a.get<bool>("on"));
  st->viewer_hold.store(on);
  apply_hold(*st);
  return nullptr;
}

Answer viewer_set_stream(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(settings, a.read<proto::StreamSettings>("settings", false, [](const nlohmann::json& v) {
    return proto::json_form::read_stream_settings(v);
  }));
  TL_TAKE(auto_size, a.optional<bool>("autoSize"));
  (void)with_viewer(*st, [&](ViewerHandle& h) {
    h.send(ViewerMsg{ViewerMsg::Stream{settings}});
    if (auto_size) h.send(ViewerMsg{ViewerMsg::AutoSize{*auto_size}});
  });
  return nullptr;
}

// A command with one bool argument `key`, sent as the message M.
template <typename M>
Answer video_flag_message(Args& a, const char* key) {
  TL_TAKE(st, a.state());
  TL_TAKE(on, a.get<bool>(key));
  send_to_viewer(*st, ViewerMsg{M{on}});
  return nullptr;
}

Answer viewer_set_video_codecs(Args& a) { return video_flag_message<ViewerMsg::VideoCodecs>(a, "hevc"); }
Answer viewer_phone_turn(Args& a) { return video_flag_message<ViewerMsg::PhoneTurn>(a, "portrait"); }
Answer viewer_phone_scale(Args& a) { return video_flag_message<ViewerMsg::PhoneScale>(a, "on"); }
Answer viewer_set_cursor(Args& a) { return video_flag_message<ViewerMsg::ShowCursor>(a, "on"); }

Answer viewer_request_keyframe(Args& a) {
  TL_TAKE(st, a.state());
  send_to_viewer(*st, ViewerMsg{ViewerMsg::RequestKeyframe{}});
  return nullptr;
}

Answer viewer_select_display(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(x, a.get<std::int32_t>("x"));
  TL_TAKE(y, a.get<std::int32_t>("y"));
  send_to_viewer(*st, ViewerMsg{ViewerMsg::SelectDisplay{x, y}});
  return nullptr;
}

Answer viewer_fit_screen(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(height, a.get<std::uint16_t>("height"));
  send_to_viewer(*st, ViewerMsg{ViewerMsg::FitScreen{height}});
  return nullptr;
}

Answer viewer_device_screen(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(width, a.get<std::uint16_t>("width"));
  TL_TAKE(height, a.get<std::uint16_t>("height"));
  send_to_viewer(*st, ViewerMsg{ViewerMsg::DeviceScreen{width, height}});
  return nullptr;
}

Answer viewer_set_host_audio(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(on, a.get<bool>("on"));
  if (on) (*state.session_counts.lock())->sound.store(true);
  outgoing_event(a.handle(), "sound", nlohmann::json{{"on", on}});
  send_to_viewer(state, ViewerMsg{ViewerMsg::HostAudio{on}});
  return nullptr;
}

Answer viewer_set_volume(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(volume, a.get<float>("volume"));
  (void)with_viewer(*st, [v = std::clamp(volume, 0.0f, 1.0f)](ViewerHandle& h) { h.set_volume(v); });
  return nullptr;
}

Answer viewer_set_mic(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(on, a.get<bool>("on"));
  if (on) (*state.session_counts.lock())->microphone.store(true);
  outgoing_event(a.handle(), "microphone", nlohmann::json{{"on", on}});
  std::optional<std::string> device = state.settings.lock()->mic_device;
  (void)with_viewer(state, [&](ViewerHandle& h) { h.set_mic(on, std::move(device)); });
  return nullptr;
}

Answer viewer_disconnect(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(token, a.get<std::uint32_t>("token"));
  std::optional<ViewerHandle> session;
  std::optional<VideoOut> out_taken;
  {
    auto viewer = state.viewer.lock();
    auto out = state.video_out.lock();
    if (!*out || (*out)->token != token) return nullptr;
    if (*viewer) {
      session.emplace(std::move(**viewer));
      viewer->reset();
    }
    out_taken = std::exchange(*out, std::nullopt);
  }
  out_taken.reset();
  if (session) state.retire_viewer(std::move(*session));
  return nullptr;
}

constexpr dispatch::Command video_rows[] = {
    dispatch::async("viewer_video_pull", viewer_video_pull),
    dispatch::sync("viewer_video_keyframe", viewer_video_keyframe),
    dispatch::sync("viewer_video_shown", viewer_video_shown),
    dispatch::sync("viewer_decode_stats", viewer_decode_stats),
    dispatch::sync("viewer_hold", viewer_hold),
    dispatch::sync("viewer_set_stream", viewer_set_stream),
    dispatch::sync("viewer_set_video_codecs", viewer_set_video_codecs),
    dispatch::sync("viewer_request_keyframe", viewer_request_keyframe),
    dispatch::sync("viewer_select_display", viewer_select_display),
    dispatch::sync("viewer_fit_screen", viewer_fit_screen),
    dispatch::sync("viewer_device_screen", viewer_device_screen),
    dispatch::sync("viewer_phone_turn", viewer_phone_turn),
    dispatch::sync("viewer_phone_scale", viewer_phone_scale),
    dispatch::sync("viewer_set_cursor", viewer_set_cursor),
    dispatch::sync("viewer_set_host_audio", viewer_set_host_audio),
    dispatch::sync("viewer_set_volume", viewer_set_volume),
    dispatch::sync("viewer_set_mic", viewer_set_mic),
    dispatch::sync("viewer_disconnect", viewer_disconnect),
};

}  // namespace

std::span<const dispatch::Command> video_commands() { return video_rows; }

}  // namespace app
