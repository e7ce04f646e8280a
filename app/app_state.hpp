// AppState: the desktop program's one state object. Set-up builds it once from the state files
// and registers it with the shell; every command, handler and long-running task reaches it
// through the shell's state lookup (`app::state_of`). Nothing replaces it until the process ends.
//
// Each part that changes sits behind a lock of its own (base::Guarded, named so that a broken
// lock fails with "<name> lock"); counters and flags are atomics; paths, the device key and the
// pinned keys never change after set-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"
#include "app/store/history.hpp"
#include "app/store/recent.hpp"
#include "app/viewer/cooldown.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/sound/chime.hpp"
#include "core/trust/pins.hpp"
#include "proto/keys.hpp"

namespace app::shell {
class Application;
}

namespace app {

// Nothing: the value of a lock that only serialises writers of a file.
struct Unit {};

// The account store, as far as the program reads it so far: the signed-in e-mail address.
struct StoredAccount {
  std::optional<std::string> email;
};

// The files of the configuration directory (and the analysis folder of the cache directory).
struct AppPaths {
  std::filesystem::path config_dir;
  std::filesystem::path settings_path;  // "settings.json"
  std::filesystem::path recent_path;    // "recent.json"
  std::filesystem::path account_path;   // "account.json"
  std::filesystem::path history_path;   // "history.json"
  std::filesystem::path analysis_dir;   // "analysis" in the cache directory
  std::filesystem::path uploads_path;   // "recording-uploads.json"

  // The paths in `config_dir`; the analysis folder in `cache_dir`, or in "cache" of the
  // configuration directory without one.
  static AppPaths in(const std::filesystem::path& config_dir, std::optional<std::filesystem::path> cache_dir);
  [[nodiscard]] std::filesystem::path pins_path() const { return config_dir / "known-hosts.txt"; }
  [[nodiscard]] std::filesystem::path key_path() const { return config_dir / "host.key"; }
};

// The dial or busy tone of one viewer connection attempt.
struct BusyTone {
  std::uint64_t attempt = 0;
  std::optional<core::audio::Ringer> ringer;
};

struct AppState;

// What the settings commands and the start hand on to the host side and the account workers.
// Set during set-up, before the state is registered; an empty one does nothing (and
// `security_unlocked` then allows).
struct AppHooks {
  // Fails with "locked_in_session" while a viewer is in session on this machine.
  std::function<base::Status(AppState&)> security_unlocked;
  // Hands the access settings to the running host, if any.
  std::function<void(AppState&)> sync_host_policy;
  // Starts the history-sharing worker, or makes a running one do one more pass.
  std::function<void(AppState&)> spawn_share_history;
  // Starts the recording-upload worker unless it runs.
  std::function<void(AppState&)> spawn_uploads;
};

struct AppState {
  AppState(AppPaths paths, proto::SigningKey identity, Settings settings, StoredAccount account);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  AppHooks hooks;
  // Time stamps and periodic work; a virtual clock in tests.
  base::Clock* clock = &base::Clock::real();

  // Files, identity (fixed after set-up). The key's secret bytes are wiped when it is dropped.
  const std::filesystem::path config_dir, settings_path, recent_path, account_path, history_path, analysis_dir,
      uploads_path;
  const proto::SigningKey identity;
  core::pins::Pins pins;  // from "known-hosts.txt"; locks itself

  // Settings and account.
  base::Guarded<Settings> settings{"settings"};
  base::Guarded<Unit> settings_save{"settings save"};  // held while "settings.json" is written
  base::Guarded<StoredAccount> account{"account"};
  base::Guarded<Unit> account_save{"account save"};

  // Local lists: the recent devices and the connection history, each with the lock that lets
  // one writer at a time write its file (app/viewer/recent_commands.hpp, app/store/
  // history_change.hpp).
  base::Guarded<RecentList> recent{"recent"};
  base::Guarded<Unit> recent_save{"save"};
  base::Guarded<PendingMacs> pending_macs{"macs"};
  base::Guarded<history::List> history{"history"};
  // Held while "history.json" is written; it holds the text last written, whose memory the next
  // write reuses (a full history is tens of megabytes).
  base::Guarded<std::string> history_save{"save"};
  // The last history entry identifier handed out (`history_id`).
  std::atomic<std::uint64_t> last_history_id{0};
  base::Guarded<std::optional<std::string>> host_entry{"entry"};
  base::Guarded<std::optional<std::string>> viewer_entry{"entry"};

  // Viewer side.
  // Each connection attempt adds 1 and takes the new value as its number; so do cancels.
  std::atomic<std::uint64_t> connect_attempt{0};
  // Attempts numbered up to this value are cancelled; only ever raised.
  base::Watch<std::uint64_t> connect_generation{0};
  base::Guarded<BusyTone> busy_tone{"busy tone"};
  base::Guarded<Cooldown> cooldown{"cooldown"};
  std::atomic<bool> viewer_hold{false};
  std::atomic<bool> session_sound_used{false};
  std::atomic<bool> session_mic_used{false};

  // Host side.
  std::atomic<std::uint64_t> host_generation{0};
  base::Guarded<Unit> host_start{"host start"};
  base::Guarded<std::map<std::uint64_t, core::audio::Ringer>> ringers{"ringers"};
  base::Guarded<bool> host_voice{"voice", false};
  base::Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> shared_display{"display"};

  // Links and invitations.
  base::Guarded<std::optional<std::string>> deep_link{"link"};
  base::Guarded<std::optional<std::string>> invite{"invite"};
  std::atomic<std::uint64_t> invite_generation{0};
  std::atomic<bool> uploads_running{false};
  std::atomic<bool> queue_saver_running{false};

  // Sound tests of the settings page.
  std::atomic<std::uint64_t> mic_test_generation{0};
  base::Guarded<std::optional<core::audio::Ringer>> tone_preview{"preview"};

  // Cancels the viewer connection attempts started so far: raises `connect_attempt`, lifts
  // `connect_generation` to the old attempt number (waking its watchers) when it is lower and
  // stops the busy tone of an attempt up to that number. Returns the old attempt number.
  std::uint64_t cancel_connect();
  // The number of a new viewer connection attempt.
  std::uint64_t next_attempt() { return connect_attempt.fetch_add(1) + 1; }
  // Whether attempt `n` has been cancelled.
  [[nodiscard]] bool attempt_cancelled(std::uint64_t n) const { return connect_generation.value() >= n; }
};

// The state registered with the shell, or null before set-up registered it.
[[nodiscard]] std::shared_ptr<AppState> state_of(const shell::Application& app);

}  // namespace app
