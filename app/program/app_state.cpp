#include "app/program/app_state.hpp"

#include <algorithm>

#include "app/shell/app.hpp"
#include "base/log.hpp"

namespace app {

AppPaths AppPaths::in(const std::filesystem::path& config_dir, std::optional<std::filesystem::path> cache_dir) {
  AppPaths p;
  p.config_dir = config_dir;
  p.settings_path = config_dir / "settings.json";
  p.recent_path = config_dir / "recent.json";
  p.account_path = config_dir / "account.json";
  p.history_path = config_dir / "history.json";
  p.analysis_dir = (cache_dir ? *cache_dir : config_dir / "cache") / "analysis";
  p.uploads_path = config_dir / "recording-uploads.json";
  return p;
}

AppState::AppState(AppPaths paths, proto::SigningKey key, Settings initial, account::Stored stored)
    : config_dir(std::move(paths.config_dir)),
      settings_path(std::move(paths.settings_path)),
      recent_path(std::move(paths.recent_path)),
      account_path(std::move(paths.account_path)),
      history_path(std::move(paths.history_path)),
      analysis_dir(std::move(paths.analysis_dir)),
      uploads_path(std::move(paths.uploads_path)),
      identity(std::move(key)),
      pins(config_dir / "known-hosts.txt"),
      settings("settings", std::move(initial)),
      account("account", std::move(stored)) {}

std::uint64_t AppState::cancel_connect() {
  const std::uint64_t n = connect_attempt.fetch_add(1);
  // Only ever raised; watchers wake only when it moves.
  if (connect_generation.value() < n) {
    connect_generation.modify([n](std::uint64_t& g) { g = std::max(g, n); });
  }
  std::optional<core::audio::Ringer> stopped;
  {
    auto tone = busy_tone.lock();
    if (tone->ringer && tone->attempt <= n) {
      stopped = std::move(tone->ringer);
      tone->ringer.reset();
    }
  }
  return n;  // `stopped` goes here, outside the lock: dropping a ringer waits for its thread
}

void AppState::close_viewer() {
  std::optional<core::viewer::ViewerHandle> taken;
  {
    auto slot = viewer.lock();
    if (*slot) {
      taken.emplace(std::move(**slot));
      slot->reset();
    }
  }
  if (taken) retire_viewer(std::move(*taken));
}

namespace {

// Keeps the closed handle until its session has ended: the Bye and the closing of the connection
// go out from the session's own tasks, which dropping the handle would abort.
base::Task<> retire(core::viewer::ViewerHandle handle) { co_await handle.ended(); }

}  // namespace

void AppState::retire_viewer(core::viewer::ViewerHandle handle) {
  // Closed at once, as the caller asked: the session's end shows from here on.
  handle.close();
  const auto ex = handle.executors().tasks;
  if (!ex) return;  // a session without tasks of its own has no goodbye to wait for
  if (!viewer_closing.spawn(ex, retire(std::move(handle)), "viewer goodbye"))
    base::log::info("[viewer] a session closed after shut-down ends without its goodbye");
}

void AppState::end_video() {
  std::optional<VideoOut> taken = std::exchange(*video_out.lock(), std::nullopt);
}

std::shared_ptr<AppState> state_of(const shell::Application& app) { return app.state<AppState>(); }

}  // namespace app
