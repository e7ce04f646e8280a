#include "app/host_windows/commands.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "app/host/seams.hpp"
#include "app/host/status.hpp"
#include "app/host_windows/screens.hpp"
#include "app/shell/app.hpp"
#include "app/sound/commands.hpp"
#include "core/host/handle.hpp"
#include "proto/session.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;

namespace {

std::uint64_t chat_now_ms(const AppState& state) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Answer host_chat_open(Args& a) {
  TL_TAKE(st, a.state());
  const bool in_session = st->host_status.lock()->is<HostStatus::InSession>();
  if (!in_session) return nullptr;
  if (const auto& open = seams_of(*st).windows.open_chat_window) open(a.handle());
  return nullptr;
}

Answer host_chat_send(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(text, a.get<std::string>("text"));
  std::string line = proto::session::chat_text(text);
  if (line.empty()) return nullptr;
  {
    auto host = st->host.lock();
    if (*host) (*host)->handle().send_chat(line);
  }
  ChatLine chat{true, std::move(line), chat_now_ms(*st)};
  app::push_chat(*st, chat);
  a.handle().emit("host-chat", nlohmann::json(chat.json()));
  return nullptr;
}

Answer host_chat_state(Args& a) {
  TL_TAKE(st, a.state());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& line : *st->host_chat.lock()) out.push_back(line.json());
  return out;
}

Answer host_set_voice(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(on, a.get<bool>("on"));
  auto device = mic_device(*st);
  *st->host_voice.lock() = on;
  auto host = st->host.lock();
  if (*host) (*host)->handle().shared->voice.set(core::host::VoiceSetting{on, std::move(device)});
  return nullptr;
}

Answer glow_notices(Args& a) {
  TL_TAKE(st, a.state());
  const auto& notices = seams_of(*st).windows.glow_notices;
  nlohmann::json list = notices ? notices(a.handle()) : nlohmann::json::array();
  return nlohmann::ordered_json(list.is_array() ? list : nlohmann::json::array());
}

constexpr dispatch::Command host_window_rows[] = {
    dispatch::sync("host_chat_open", host_chat_open),
    dispatch::sync("host_chat_send", host_chat_send),
    dispatch::sync("host_chat_state", host_chat_state),
    dispatch::sync("host_set_voice", host_set_voice),
    dispatch::sync("glow_notices", glow_notices),
};

}  // namespace

std::span<const dispatch::Command> host_window_commands() { return host_window_rows; }

}  // namespace app
