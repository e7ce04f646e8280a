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
  auto st = a.state();
  if (!st) co_return base::fail(std::move(st.error()));
  const std::shared_ptr<AppState> keep = *st;
  auto token = a.get<std::uint32_t>("token");
  if (!token) co_return base::fail(std::move(token.error()));
  auto seq = a.get<std::uint64_t>("seq");
  if (!seq) co_return base::fail(std::move(seq.error()));
  auto pull = pull_video_frames(*keep, *token, *seq);
  auto records = co_await std::move(pull);
  if (!records) co_return base::fail(std::move(records.error()));
  co_return dispatch::Reply::raw(std::move(*records));
}

Answer viewer_video_keyframe(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  AppState& state = **st;
  auto token = a.get<std::uint32_t>("token");
  if (!token) return base::fail(std::move(token.error()));
  auto viewer = state.viewer.lock();
  {
    auto out = state.video_out.lock();
    if (!*out || (*out)->token != *token || (*out)->session != state.connect_attempt.load()) return false;
  }
  if (*viewer) (*viewer)->send(ViewerMsg{ViewerMsg::RequestKeyframe{}});
  return true;
}

Answer viewer_video_shown(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  AppState& state = **st;
  auto stamp = a.get<std::uint32_t>("stamp");
  if (!stamp) return base::fail(std::move(stamp.error()));
  std::optional<std::pair<std::uint64_t, std::shared_ptr<core::route::diag::ConnectTrace>>> trace;
  std::swap(trace, *state.connect_trace.lock());
  if (trace && trace->second) send_connect_report(a.handle(), state, *trace->second, "ok");
  std::uint32_t hold = 0;
  (void)with_viewer(state, [&](ViewerHandle& h) {
    if (h.avsync()) hold = h.avsync()->video_shown(*stamp, state.clock->now());
  });
  return hold;
}

Answer viewer_decode_stats(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto queue = a.get<std::uint16_t>("queue");
  if (!queue) return base::fail(std::move(queue.error()));
  auto fps = a.get<std::uint16_t>("fps");
  if (!fps) return base::fail(std::move(fps.error()));
  auto decode_ms = a.get<std::uint16_t>("decodeMs");
  if (!decode_ms) return base::fail(std::move(decode_ms.error()));
  send_to_viewer(**st, ViewerMsg{ViewerMsg::DecodeStats{*queue, *fps, *decode_ms}});
  return nullptr;
}

Answer viewer_hold(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto on = a.get<bool>("on");
  if (!on) return base::fail(std::move(on.error()));
  (*st)->viewer_hold.store(*on);
  apply_hold(**st);
  return nullptr;
}

Answer viewer_set_stream(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto settings = a.read<proto::StreamSettings>(
      "settings", false, [](const nlohmann::json& v) { return proto::json_form::read_stream_settings(v); });
  if (!settings) return base::fail(std::move(settings.error()));
  auto auto_size = a.optional<bool>("autoSize");
  if (!auto_size) return base::fail(std::move(auto_size.error()));
  (void)with_viewer(**st, [&](ViewerHandle& h) {
    h.send(ViewerMsg{ViewerMsg::Stream{*settings}});
    if (*auto_size) h.send(ViewerMsg{ViewerMsg::AutoSize{**auto_size}});
  });
  return nullptr;
}

// A command with one bool argument `key`, sent as the message M.
template <typename M>
Answer video_flag_message(Args& a, const char* key) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto on = a.get<bool>(key);
  if (!on) return base::fail(std::move(on.error()));
  send_to_viewer(**st, ViewerMsg{M{*on}});
  return nullptr;
}

Answer viewer_set_video_codecs(Args& a) { return video_flag_message<ViewerMsg::VideoCodecs>(a, "hevc"); }
Answer viewer_phone_turn(Args& a) { return video_flag_message<ViewerMsg::PhoneTurn>(a, "portrait"); }
Answer viewer_phone_scale(Args& a) { return video_flag_message<ViewerMsg::PhoneScale>(a, "on"); }
Answer viewer_set_cursor(Args& a) { return video_flag_message<ViewerMsg::ShowCursor>(a, "on"); }

Answer viewer_request_keyframe(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  send_to_viewer(**st, ViewerMsg{ViewerMsg::RequestKeyframe{}});
  return nullptr;
}

Answer viewer_select_display(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto x = a.get<std::int32_t>("x");
  if (!x) return base::fail(std::move(x.error()));
  auto y = a.get<std::int32_t>("y");
  if (!y) return base::fail(std::move(y.error()));
  send_to_viewer(**st, ViewerMsg{ViewerMsg::SelectDisplay{*x, *y}});
  return nullptr;
}

Answer viewer_fit_screen(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto height = a.get<std::uint16_t>("height");
  if (!height) return base::fail(std::move(height.error()));
  send_to_viewer(**st, ViewerMsg{ViewerMsg::FitScreen{*height}});
  return nullptr;
}

Answer viewer_device_screen(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto width = a.get<std::uint16_t>("width");
  if (!width) return base::fail(std::move(width.error()));
  auto height = a.get<std::uint16_t>("height");
  if (!height) return base::fail(std::move(height.error()));
  send_to_viewer(**st, ViewerMsg{ViewerMsg::DeviceScreen{*width, *height}});
  return nullptr;
}

Answer viewer_set_host_audio(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  AppState& state = **st;
  auto on = a.get<bool>("on");
  if (!on) return base::fail(std::move(on.error()));
  if (*on) (*state.session_counts.lock())->sound.store(true);
  outgoing_event(a.handle(), "sound", nlohmann::json{{"on", *on}});
  send_to_viewer(state, ViewerMsg{ViewerMsg::HostAudio{*on}});
  return nullptr;
}

Answer viewer_set_volume(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  auto volume = a.get<float>("volume");
  if (!volume) return base::fail(std::move(volume.error()));
  (void)with_viewer(**st, [v = std::clamp(*volume, 0.0f, 1.0f)](ViewerHandle& h) { h.set_volume(v); });
  return nullptr;
}

Answer viewer_set_mic(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  AppState& state = **st;
  auto on = a.get<bool>("on");
  if (!on) return base::fail(std::move(on.error()));
  if (*on) (*state.session_counts.lock())->microphone.store(true);
  outgoing_event(a.handle(), "microphone", nlohmann::json{{"on", *on}});
  std::optional<std::string> device = state.settings.lock()->mic_device;
  (void)with_viewer(state, [&](ViewerHandle& h) { h.set_mic(*on, std::move(device)); });
  return nullptr;
}

Answer viewer_disconnect(Args& a) {
  auto st = a.state();
  if (!st) return base::fail(std::move(st.error()));
  AppState& state = **st;
  auto token = a.get<std::uint32_t>("token");
  if (!token) return base::fail(std::move(token.error()));
  std::optional<ViewerHandle> session;
  std::optional<VideoOut> out_taken;
  {
    auto viewer = state.viewer.lock();
    auto out = state.video_out.lock();
    if (!*out || (*out)->token != *token) return nullptr;
    if (*viewer) {
      session.emplace(std::move(**viewer));
      viewer->reset();
    }
    out_taken = std::exchange(*out, std::nullopt);
  }
  out_taken.reset();
  if (session) session->close();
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
