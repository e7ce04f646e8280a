#include "app/tray/exit.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/tray/tray.hpp"
#include "base/log.hpp"

namespace app {

namespace {

std::atomic<bool> SHUT_DOWN{false};

// Whether the window close and "app-quit" hide into the tray rather than end or ask. Only into a
// tray the desktop shows: a program hidden anywhere else could not be found again.
bool hides_to_tray(shell::Application& app, AppState& state) {
  const bool close_to_tray = state.settings.with([](Settings& s) { return s.close_to_tray; });
  if (!close_to_tray) return false;
  if (tray::shown(app)) return true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    base::log::warn("[tray] the desktop shows no tray icon: closing the main window ends the program");
  return false;
}

}  // namespace

bool shutting_down() { return SHUT_DOWN.load(); }

std::uint64_t stop_mic_test(AppState& state) {
  auto test = state.mic_test.lock();
  test->reset();  // stops the capture and waits for its thread
  return state.mic_test_generation.fetch_add(1) + 1;
}

void hide_to_tray(shell::Application& app) {
  if (auto state = state_of(app)) {
    state->cancel_connect();
    state->close_viewer();
    state->end_video();
  }
  app.emit("viewer-ended");
  tray::hide_main(app);
}

void end_unseen_viewer(shell::Application& app) {
  auto state = state_of(app);
  if (!state) return;
  const bool running = state->viewer.lock()->has_value() || state->video_out.lock()->has_value();
  if (!running) return;
  base::log::info("[viewer] the main window's page loaded anew: its session ends");
  state->cancel_connect();
  state->close_viewer();
  state->end_video();
  app.emit("viewer-ended");
}

void shut_down(shell::Application& app) {
  if (SHUT_DOWN.exchange(true)) return;
  auto state = state_of(app);
  if (!state) return;
  base::log::info("[app] shutting down");
  state->host_generation.fetch_add(1);
  {
    // Taken out under the lock, stopped after it.
    std::optional<HostLink> host =
        state->host.with([](std::optional<HostLink>& h) { return std::exchange(h, std::nullopt); });
    if (host) host->stop();
  }
  state->cancel_connect();
  state->close_viewer();
  state->end_video();
  state->errands_stopped.modify([](bool& stopped) { stopped = true; });
  stop_mic_test(*state);
  {
    std::optional<core::audio::Ringer> preview = state->tone_preview.with([](auto& p) {
      auto taken = std::move(p);
      p.reset();
      return taken;
    });
  }
  {
    // Taken out under the lock, stopped after it: dropping a ringer waits for its thread.
    std::map<std::uint64_t, core::audio::Ringer> rings;
    state->ringers.with([&](auto& r) { rings.swap(r); });
  }
  std::optional<core::audio::Ringer> tone = state->busy_tone.with([](BusyTone& t) {
    auto taken = std::move(t.ringer);
    t.ringer.reset();
    return taken;
  });
}

}  // namespace app

namespace app::run {

void on_window_event(shell::Application& app, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.label == "settings" && event.kind == Kind::Destroyed) {
    auto state = state_of(app);
    if (!state) return;
    stop_mic_test(*state);
    std::optional<core::audio::Ringer> preview = state->tone_preview.with([](auto& p) {
      auto taken = std::move(p);
      p.reset();
      return taken;
    });
    return;
  }
  if (event.label == "main" && event.kind == Kind::PageLoaded) {
    end_unseen_viewer(app);
    return;
  }
  if (event.label == "main" && event.kind == Kind::CloseRequested) {
    if (auto state = state_of(app); state && hides_to_tray(app, *state)) {
      event.prevent();
      hide_to_tray(app);
      return;
    }
    app.exit(0);
  }
}

void on_menu_event(shell::Application& app, const std::string& id) {
  if (tray::handle_action(app, id)) return;
  if (id != "app-quit") return;
  if (auto state = state_of(app); state && hides_to_tray(app, *state)) {
    hide_to_tray(app);
    return;
  }
  tray::ask_quit(app);
}

void on_run_event(shell::Application& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
    case shell::RunEvent::Kind::Exit: shut_down(app); return;
    case shell::RunEvent::Kind::Ready: return;
  }
}

}  // namespace app::run
