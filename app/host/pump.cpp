#include "app/host/pump.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/host/host.hpp"
#include "app/host/host_history.hpp"
#include "app/host/memory.hpp"
#include "app/host/seams.hpp"
#include "app/host/status.hpp"
#include "app/shell/app.hpp"
#include "app/sound/tones.hpp"
#include "app/tray/tray.hpp"
#include "base/asio.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/services/files/files.hpp"
#include "proto/id.hpp"

namespace app {

namespace {

using core::host::HostEvent;

// How long the session's start waits for its first picture at most.
constexpr auto kFirstPictureWait = std::chrono::seconds(3);

std::uint64_t pump_now_ms(const AppState& state) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

template <typename F, typename... A>
void call_seam(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

// The invitation task of one Online event.
base::Task<> claim_invitation(shell::Application& app, std::uint64_t id) {
  const auto state = state_of(app);
  if (!state) co_return;
  const auto& account = seams_of(*state).account;
  if (!account.claim_invite) co_return;
  auto claim = account.claim_invite(*state, id);
  const bool claimed = co_await std::move(claim);
  if (claimed) call_seam(account.mark_delivered, app);
}

// One pump's own parts: its screen and the last online ID, shared with the enrolment task.
struct Pump {
  shell::Application& app;
  AppState& state;
  std::uint64_t generation;
  HostScreen screen;
  std::shared_ptr<std::atomic<std::uint64_t>> last_online = std::make_shared<std::atomic<std::uint64_t>>(0);
  // What the event just handled left to wait for, before the next event.
  std::optional<base::Task<>> then;

  [[nodiscard]] const HostSeams& seams() const { return seams_of(state); }
  void show(const HostStatus& status) { show_status(app, state, status); }

  void on(const HostEvent::Connecting&) { show(screen.server(HostStatus{HostStatus::Connecting{}})); }

  void on(const HostEvent::Online& e) {
    const auto old = last_online->exchange(e.id);
    remember_id(state, e.id);
    if (old != e.id) call_seam(seams().account.enroll_loop, app, generation, last_online, e.id);
    (void)state.host_tasks.spawn(executor(), claim_invitation(app, e.id), "host invitation claim");
    show(screen.server(HostStatus{HostStatus::Online{proto::id::format_id(e.id)}}));
  }

  void on(const HostEvent::Offline& e) { show(screen.server(HostStatus{HostStatus::Offline{e.error}})); }
  void on(const HostEvent::IdRefused&) { app.emit("host-id-refused"); }
  void on(const HostEvent::AuthFailed&) { app.emit("host-auth-failed"); }

  void on(const HostEvent::Request& e) {
    bring_to_front(app, state);
    state.host_chat.lock()->clear();  // a new request starts a new conversation
    if (state.settings.lock()->ring_on_request) {
      const auto [tone, volume] = sound_choice(state, true);
      std::optional<core::audio::Ringer> replaced;  // stopped outside the lock
      {
        auto ringers = state.ringers.lock();
        auto ringer = state.audio.play(tone, std::make_shared<std::atomic<bool>>(false), true, volume);
        auto [it, inserted] = ringers->try_emplace(e.request_id);
        if (!inserted) replaced.emplace(std::move(it->second));
        it->second = std::move(ringer);
      }
    }
    nlohmann::ordered_json payload;
    payload["requestId"] = e.request_id;
    payload["viewerId"] = proto::id::format_id(e.viewer_id);
    payload["viewerName"] = e.name;
    payload["fingerprint"] = e.fingerprint;
    payload["timeoutSecs"] = 30;
    // A page that is not listening yet (the main window still loading) reads it from host_info.
    note_waiting_request(state, payload);
    app.emit(host_request_event, nlohmann::json(payload));
  }

  void on(const HostEvent::RequestClosed& e) {
    forget_waiting_request(state, e.request_id);
    stop_ringing(state, e.request_id);
    app.emit(host_request_closed_event, e.request_id);
  }

  void on(const HostEvent::SessionStarted& e) {
    state.shared_display.lock()->reset();
    then = session_started(e, pump_now_ms(state));
  }

  // The session's start as the user sees it (the chime, the glow, the main window stepping
  // aside, the history entry, the session screen) follows the first picture: before it, this
  // work would take the CPU from the capture and the encoder at the moment the viewer waits most.
  // A picture that is slow to come holds it back for a few seconds at most.
  base::Task<> session_started(HostEvent::SessionStarted e, std::uint64_t since) {
    if (e.first_picture) {
      using namespace asio::experimental::awaitable_operators;
      auto [shown, version] = e.first_picture->get();
      if (!shown) {
        auto changed = e.first_picture->changed(version);
        auto limit = state.clock->sleep(kFirstPictureWait);
        (void)co_await (std::move(changed) || std::move(limit));
      }
    }
    session_sound(state, core::audio::Tone::Connected);
    call_seam(seams().windows.session_glow, app, true);
    step_aside(app, state);
    open_host_entry(app, state, e.viewer_id, e.name, e.permissions, e.unattended);
    show(screen.session(ShownSession{viewer_label(e.viewer_id, e.name), since}));
  }

  void on(const HostEvent::SessionEnded& e) {
    session_sound(state, core::audio::Tone::Disconnected);
    const auto& w = seams().windows;
    call_seam(w.session_glow, app, false);
    call_seam(w.close_recording_badge, app);
    state.host_ai.store(false);
    call_seam(w.close_chat_window, app);
    if (w.privacy_turn) then = covers_off();
    *state.host_voice.lock() = false;
    close_host_entry(app, state, e.reason, e.summary);
    show(screen.session(std::nullopt));
    // What the session's pipelines and buffers freed goes back to the system.
    (void)state.host_tasks.spawn(executor(), base::on_blocking(state.blocking(), &give_back_heap, "[host] heap trim"), "host heap trim");
  }

  void on(const HostEvent::FileReceived& e) {
    app.emit("host-file-received", nlohmann::json::array({e.name, core::files::lossy_utf8(e.path)}));
  }

  void on(const HostEvent::VoiceFailed&) {
    *state.host_voice.lock() = false;
    app.emit("host-voice-failed");
  }

  void on(const HostEvent::Chat& e) {
    ChatLine line{false, e.text, pump_now_ms(state)};
    push_chat(state, line);
    if (state.host_status.lock()->is<HostStatus::InSession>()) call_seam(seams().windows.open_chat_window, app);
    app.emit("host-chat", nlohmann::json(line.json()));
  }

  void on(const HostEvent::Privacy& e) { then = privacy(e.on); }

  // The covers are switched on the main loop; the pump waits for them before its next event.
  base::Task<> privacy(bool on) {
    const auto& w = seams().windows;
    std::pair<std::uint64_t, bool> turned{0, false};
    if (w.privacy_turn) {
      auto turning = w.privacy_turn(app, on);
      turned = co_await std::move(turning);
    }
    const auto [cover_generation, shown] = turned;
    if (on) {
      {
        auto host = state.host.lock();
        if (*host) (*host)->handle().privacy_shown(shown);
      }
      if (shown) call_seam(w.watch_privacy_screens, app, cover_generation);
    }
    app.emit("host-privacy", on);
  }

  base::Task<> covers_off() {
    auto turning = seams().windows.privacy_turn(app, false);
    (void)co_await std::move(turning);
  }

  void on(const HostEvent::SharedDisplay& e) {
    *state.shared_display.lock() = e.origin;
    if (e.origin) call_seam(seams().windows.place_chat, app, *e.origin);
  }

  void on(const HostEvent::ViewerRecording& e) {
    base::log::info("[host] viewer recording: {}", e.on);
    host_entry_event(app, state, "recording", e.on);
    const auto& w = seams().windows;
    if (e.on) call_seam(w.open_recording_badge, app);
    else call_seam(w.close_recording_badge, app);
    app.emit("host-recording", e.on);
  }

  void on(const HostEvent::ViewerAi& e) {
    base::log::info("[host] viewer AI analysis: {}", e.on);
    host_entry_event(app, state, "ai", e.on);
    state.host_ai.store(e.on);
    call_seam(seams().windows.resize_recording_badge, app);
    app.emit("host-ai", e.on);
  }

  void on(const HostEvent::Errand& e) {
    base::log::info("[host] errand by {}: {}", e.viewer_id, e.action);
    nlohmann::json notice{{"viewer", e.viewer},
                          {"id", proto::id::format_id(e.viewer_id)},
                          {"action", e.action},
                          {"program", e.program ? nlohmann::json(*e.program) : nlohmann::json(nullptr)}};
    call_seam(seams().windows.errand_glow, app, std::move(notice));
  }

  [[nodiscard]] asio::any_io_executor executor() const {
    return host_executor(state);
  }
};

}  // namespace

base::Task<> host_pump(shell::Application& app, core::host::EventSender events, std::uint64_t generation) {
  const auto state = state_of(app);
  if (!state) co_return;
  Pump pump{app, *state, generation, {}, std::make_shared<std::atomic<std::uint64_t>>(0), std::nullopt};
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (state->host_generation.load() != generation) co_return;  // a newer start has taken over
    std::visit([&](const auto& e) { pump.on(e); }, event->value);
    if (pump.then) {
      auto rest = std::move(*pump.then);
      pump.then.reset();
      co_await std::move(rest);
    }
  }
}

void stop_ringing(AppState& state, std::uint64_t request_id) {
  std::optional<core::audio::Ringer> ringer;  // stopped once the lock is released
  auto ringers = state.ringers.lock();
  if (auto node = ringers->extract(request_id)) ringer.emplace(std::move(node.mapped()));
}

void bring_to_front(shell::Application& app, AppState& state) {
  if (const auto& desk = seams_of(state).desk; desk.bring_to_front) {
    desk.bring_to_front(app);
    return;
  }
  tray::show_main(app);
  shell::Application::run_on_main([&app] {
    if (auto* main = app.window("main")) main->request_attention();
  });
}

void step_aside(shell::Application& app, AppState& state) {
  auto viewer = state.viewer.lock();
  if (viewer->has_value()) return;
  if (const auto& desk = seams_of(state).desk; desk.minimise_main) {
    desk.minimise_main(app);
    return;
  }
  shell::Application::run_on_main([&app] {
    auto* main = app.window("main");
    if (main && main->is_visible()) main->minimize();
  });
}

}  // namespace app
