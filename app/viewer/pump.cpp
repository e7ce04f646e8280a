#include "app/viewer/pump.hpp"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "app/ai/frames.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/connect_report.hpp"
#include "app/viewer/page_events.hpp"
#include "app/viewer/recent_commands.hpp"
#include "app/sound/tones.hpp"
#include "app/viewer/video_relay.hpp"
#include "app/viewer/viewer_history.hpp"
#include "base/log.hpp"
#include "core/net/wol.hpp"
#include "proto/session.hpp"

namespace app {

namespace {

namespace ev = core::viewer::event;
using core::viewer::ViewerEvent;

// Progress of the session's transfers reaches the page at most this often, all together.
constexpr std::chrono::milliseconds pump_progress_spacing{150};

class ViewerPump {
public:
  ViewerPump(ViewerPumpStart start, asio::any_io_executor executor)
      : s_(std::move(start)), state_(*s_.state), app_(*s_.app), executor_(std::move(executor)),
        last_progress_(state_.clock->now()) {}

  [[nodiscard]] core::viewer::EventSender events() const { return s_.events; }

  // Handles one event of the session; true when it was the last.
  bool handle(ViewerEvent event) {
    return std::visit([this](auto& e) { return on(std::move(e)); }, event);
  }

private:
  void send(UiViewerEvent event) {
    auto body = page_body(event);
    if (!body) {
      base::log::debug("[viewer] page event dropped: {}", body.error());
      return;
    }
    (void)s_.page.send_text(*body);
  }

  // The events the page takes as they come.
  template <typename E>
    requires std::is_constructible_v<UiViewerEvent, E&&>
  bool on(E e) {
    send(UiViewerEvent(std::move(e)));
    return false;
  }

  bool on(ev::VideoFrame frame) {
    if (s_.video) pump_video_frame(state_, *s_.video, std::move(frame));
    return false;
  }

  bool on(ev::Permissions e) {
    // Kept for an entry that a later greeting makes: the host grants before it greets.
    permissions_ = e.perms;
    if (entry_) record_viewer_permissions(app_, state_, *entry_, e.perms);
    send(std::move(e));
    return false;
  }

  bool on(ev::ManageDone e) {
    outgoing_event(app_, "manage",
                   nlohmann::json{{"action", e.id}, {"ok", e.ok}, {"reason", e.reason ? nlohmann::json(*e.reason) : nullptr}});
    send(std::move(e));
    return false;
  }

  bool on(ev::ManageList e) {
    send(ui::ManageList{e.id, page_manage_rows(std::move(e.rows))});
    return false;
  }

  bool on(ev::Hello e) {
    remember_device(app_, state_, s_.host_id, e.fingerprint, e.host_name, e.os);
    if (s_.remember_password) (void)set_recent_password(app_, state_, s_.host_id, *s_.remember_password);
    const std::uint64_t now = wall_seconds(state_);
    if (!entry_) entry_ = create_viewer_entry(app_, state_, s_.host_id, e.host_name, now, permissions_);
    send(ui::Hello{std::move(e.host_name), std::move(e.os), std::move(e.fingerprint), now});
    return false;
  }

  bool on(ev::WakeAddresses e) {
    ui::WakeAddresses page;
    page.macs.reserve(e.macs.size());
    for (const auto& mac : e.macs) page.macs.push_back(core::wol::format_mac(mac));
    remember_macs(app_, state_, s_.host_id, page.macs);
    send(std::move(page));
    return false;
  }

  bool on(ev::TextFocus e) {
    // No picture of the host's screen is kept for AI summaries around a password field's focus.
    {
      const std::int64_t wall = ai::wall_seconds(*state_.clock);
      const auto now = state_.clock->now();
      state_.ai_frames.lock()->text_focus(s_.host_id, s_.session, e.field == proto::TextField::Secret, wall, now);
    }
    send(e);
    return false;
  }

  bool on(ev::Windows e) {
    send(ui::Windows{page_windows(std::move(e.windows))});
    return false;
  }
  bool on(ev::WindowPreview e) {
    send(ui::WindowPreview{e.id, preview_url(e.image)});
    return false;
  }
  bool on(ev::Apps e) {
    send(ui::Apps{page_apps(std::move(e.apps))});
    return false;
  }
  bool on(ev::ShownApp e) {
    send(ui::ShownApp{std::move(e.app), std::move(e.title), icon_url(e.icon)});
    return false;
  }
  bool on(ev::PopupImage e) {
    send(ui::PopupImage{e.id, data_url("image/png", e.png)});
    return false;
  }

  bool on(ev::Transfer e) {
    namespace tu = core::files::transfer_update;
    const std::uint64_t key = (std::uint64_t{e.upload} << 32) | core::files::id_of(e.update);
    if (const auto* started = std::get_if<tu::Started>(&e.update)) {
      transfers_.insert_or_assign(key, std::pair{started->name, started->size});
    } else if (std::holds_alternative<tu::Finished>(e.update)) {
      if (const auto it = transfers_.find(key); it != transfers_.end()) {
        auto [name, size] = std::move(it->second);
        transfers_.erase(it);
        if (entry_) record_viewer_file(app_, state_, *entry_, name, size, e.upload);
      }
    } else if (std::holds_alternative<tu::Progress>(e.update)) {
      const auto now = state_.clock->now();
      if (now < last_progress_ || now - last_progress_ < pump_progress_spacing) return false;
      last_progress_ = now;
    }
    send(transfer_event(e.upload, e.update));
    return false;
  }

  bool on(ev::ClipboardOffer e) {
    // Each session with control starts with an empty offer: that one is no copy on the host.
    if (!e.offer.files.empty() || e.offer.skipped_dirs != 0)
      outgoing_event(app_, "clipboard", nlohmann::json{{"from", "host"}});
    send(std::move(e));
    return false;
  }

  bool on(ev::ClipboardFilesResult e) {
    send(clip_files_view(e.result));
    return false;
  }

  bool on(ev::Closed e) {
    session_sound(state_, core::audio::Tone::Disconnected);
    {
      const std::int64_t wall = ai::wall_seconds(*state_.clock);
      const auto now = state_.clock->now();
      state_.ai_frames.lock()->session_ended(s_.host_id, s_.session, wall, now);
    }
    std::shared_ptr<core::route::diag::ConnectTrace> trace;
    {
      auto slot = state_.connect_trace.lock();
      if (*slot && (*slot)->first == s_.session) {
        trace = std::move((*slot)->second);
        slot->reset();
      }
    }
    if (trace) send_connect_report(app_, state_, executor_, *trace, e.reason);
    if (entry_) {
      {
        auto current = state_.viewer_entry.lock();
        if (*current == entry_) current->reset();
      }
      const SessionCounts none;
      const SessionCounts& counts = s_.counts ? *s_.counts : none;
      close_viewer_entry(app_, state_, *entry_, e.reason, counts.inputs.load(), counts.sound.load(),
                         counts.microphone.load());
      if (state_.hooks.spawn_share_history) state_.hooks.spawn_share_history(state_);
    }
    clear_viewer_chat(state_, s_.token);
    send(std::move(e));
    return true;
  }

  ViewerPumpStart s_;
  AppState& state_;
  shell::Application& app_;
  asio::any_io_executor executor_;  // the pump's own, which its reports are posted from
  std::optional<std::uint64_t> entry_;
  std::optional<proto::Permissions> permissions_;
  // Transfers started and not yet finished: (upload << 32 | number) → (name, size).
  std::unordered_map<std::uint64_t, std::pair<std::string, std::uint64_t>> transfers_;
  base::Clock::Mono last_progress_;
};

dispatch::Answer viewer_chat_command(dispatch::Args& a) {
  auto state = a.state();
  if (!state) return base::fail(std::move(state.error()));
  auto token = a.get<std::uint32_t>("token");
  if (!token) return base::fail(std::move(token.error()));
  auto text = a.get<std::string>("text");
  if (!text) return base::fail(std::move(text.error()));
  viewer_chat(**state, *token, *text);
  return nullptr;
}

constexpr dispatch::Command chat_rows[] = {dispatch::sync("viewer_chat", viewer_chat_command)};

}  // namespace

base::Task<> run_viewer_pump(ViewerPumpStart start) {
  ViewerPump pump(std::move(start), co_await asio::this_coro::executor);
  auto events = pump.events();
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (pump.handle(std::move(*event))) co_return;
    // Events queued already are taken a few at a time without a turn of the executor each.
    for (int i = 0; i < 32; ++i) {
      auto queued = events.try_recv();
      if (!queued) break;
      if (pump.handle(std::move(*queued))) co_return;
    }
  }
}

void viewer_chat(AppState& state, std::uint32_t token, std::string_view text) {
  std::string line = proto::session::chat_text(text);
  if (line.empty()) return;
  auto slot = state.viewer_chat.lock();
  if (*slot && (*slot)->first == token) (void)(*slot)->second.try_send(std::move(line));
}

bool request_keyframe(AppState& state) {
  auto viewer = state.viewer.lock();
  if (!*viewer) return false;
  (*viewer)->send(proto::ViewerMsg{proto::ViewerMsg::RequestKeyframe{}});
  return true;
}

std::span<const dispatch::Command> chat_commands() { return chat_rows; }

}  // namespace app
