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
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account/stored.hpp"
#include "app/ai/frames.hpp"
#include "app/analysis/analyses.hpp"
#include "app/host/host_state.hpp"
#include "app/links/program_link.hpp"
#include "app/program/context.hpp"
#include "app/program/recording_meta.hpp"
#include "app/program/settings.hpp"
#include "app/program/task_owner.hpp"
#include "app/recording/registry.hpp"
#include "app/store/history.hpp"
#include "app/store/recent.hpp"
#include "app/support/desk.hpp"
#include "app/support/view.hpp"
#include "app/viewer/cooldown.hpp"
#include "app/viewer/session_counts.hpp"
#include "app/viewer/video_out.hpp"
#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/route/trace.hpp"
#include "core/services/desktop/device_name.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/chime.hpp"
#include "core/viewer/connect.hpp"
#include "core/viewer/handle.hpp"
#include "core/trust/pins.hpp"
#include "proto/keys.hpp"

namespace app::shell {
class Application;
}
namespace app::account {
class Client;
}
namespace app::updater {
struct Updates;
}
namespace app::uploads {
struct Uploads;
}

namespace app {

// Nothing: the value of a lock that only serialises writers of a file.
struct Unit {};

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

// Where the program's tasks and its blocking work run: the set-up's runtime and blocking pool,
// or the ones of a test that builds the state itself.
struct ProgramExecutors {
  asio::any_io_executor runtime;
  asio::thread_pool* blocking = nullptr;
};

// The sounds that the viewer's connection attempts play (the sound layer's; fakes in tests).
struct ConnectAudio {
  std::function<core::audio::Ringer(std::string_view digits, core::audio::Tone tone, float volume)> dial =
      [](std::string_view digits, core::audio::Tone tone, float volume) { return core::audio::dial(digits, tone, volume); };
  std::function<core::audio::Ringer(core::audio::Tone tone, core::audio::StopFlag stop, bool repeat, float volume)> play =
      [](core::audio::Tone tone, core::audio::StopFlag stop, bool repeat, float volume) {
        return core::audio::play(tone, std::move(stop), repeat, volume);
      };
};

// The viewer session's connection: the events' sending end and the options in, the session's
// handle out. Empty: `core::viewer::connect` over the program's server context.
using ViewerCore = std::function<base::Task<base::Result<core::viewer::ViewerHandle>>(
    core::viewer::EventSender events, core::viewer::ConnectOptions options)>;

// Organisation access tickets for a host's device ID; none: a host that asks refuses.
using TicketSource = std::function<std::optional<core::viewer::TicketProvider>(std::uint64_t host_id)>;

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
  AppState(AppPaths paths, proto::SigningKey identity, Settings settings, app::account::Stored account);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  AppHooks hooks;
  ProgramExecutors executors;
  // The blocking pool's executor; none where a test gave no pool.
  [[nodiscard]] asio::any_io_executor blocking() const {
    return executors.blocking ? asio::any_io_executor(executors.blocking->get_executor()) : asio::any_io_executor();
  }
  // The pages' asynchronous commands, each until it has answered.
  TaskOwner command_tasks{"commands"};
  // The program's work for its whole life: the updater's checks, the background loop, the frame
  // pruner.
  TaskOwner background{"background"};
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
  base::Guarded<app::account::Stored> account{"account"};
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
  base::Guarded<std::optional<std::uint64_t>> host_entry{"entry"};
  // The history entry of the running viewer session.
  base::Guarded<std::optional<std::uint64_t>> viewer_entry{"entry"};

  // The rendezvous server and the timings of every link to it; set once by set-up.
  ServerContext server;
  // The file that holds this machine's descriptive names (its pretty name); a test's own file
  // in tests.
  std::filesystem::path machine_info{core::device_name::kMachineInfo};

  // The viewer's connection and sounds; replaced by tests before the state is shared.
  ViewerCore viewer_core;
  ConnectAudio audio;
  TicketSource ticket_source;
  // Posts a connect report to the account server ("/v1/diag/connect", no bearer token, 10 s
  // for the whole request); none: reports are only logged.
  std::function<base::Task<base::Status>(nlohmann::json body)> post_diagnostics;
  // The account server's client (app/account/client.hpp); set once by set-up.
  std::shared_ptr<app::account::Client> client;
  // The self-updater's state (app/updater/updater.hpp); set once by set-up, none before.
  std::atomic<std::shared_ptr<app::updater::Updates>> updates;

  // Viewer side.
  base::Guarded<std::optional<core::viewer::ViewerHandle>> viewer{"viewer"};
  // Viewer sessions closed and on their way out (`retire_viewer`): each handle is kept until its
  // goodbye has gone out and its tasks have ended. Shut-down waits for them.
  TaskOwner viewer_closing{"viewer closing"};
  // The viewer side's other tasks: each session's event pump and video relay, the connect reports.
  TaskOwner viewer_tasks{"viewer tasks"};
  base::Guarded<std::optional<VideoOut>> video_out{"video out"};
  // The running session's video token and the sending end of its chat lines.
  base::Guarded<std::optional<std::pair<std::uint32_t, base::Channel<std::string>>>> viewer_chat{"viewer chat"};
  // The trace of the last attempt that connected, with its number, until its report is sent.
  base::Guarded<std::optional<std::pair<std::uint64_t, std::shared_ptr<core::route::diag::ConnectTrace>>>>
      connect_trace{"trace"};
  // Each connection attempt adds 1 and takes the new value as its number; so do cancels.
  std::atomic<std::uint64_t> connect_attempt{0};
  // Attempts numbered up to this value are cancelled; only ever raised.
  base::Watch<std::uint64_t> connect_generation{0};
  base::Guarded<BusyTone> busy_tone{"busy tone"};
  base::Guarded<Cooldown> cooldown{"cooldown"};
  // The last session sound, kept while it plays out.
  base::Guarded<std::optional<core::audio::Ringer>> session_tone{"session tone"};
  // The pictures of the hosts' screens kept for AI summaries (app/ai/frames.hpp).
  base::Guarded<ai::Frames> ai_frames{"frames"};
  std::atomic<bool> viewer_hold{false};
  // The counts of the session running now (or of the attempt in flight); a fresh record for
  // each attempt, shared with that session's event pump.
  base::Guarded<std::shared_ptr<SessionCounts>> session_counts{"counts", std::make_shared<SessionCounts>()};

  // Host side.
  std::atomic<std::uint64_t> host_generation{0};
  // The host side's tasks: the event pump of each start, the device ID shown while the host is
  // off, the invitation claims.
  TaskOwner host_tasks{"host tasks"};
  base::Guarded<Unit> host_start{"host start"};
  base::Guarded<std::optional<HostLink>> host{"host"};
  base::Guarded<HostStatus> host_status{"status"};
  base::Guarded<std::vector<ChatLine>> host_chat{"chat"};
  // The viewer of the host's session runs an analysis of it.
  std::atomic<bool> host_ai{false};
  // How the host side meets the host core, the windows and the account; none: the program's own.
  std::shared_ptr<const HostSeams> host_seams;
  base::Guarded<std::map<std::uint64_t, core::audio::Ringer>> ringers{"ringers"};
  base::Guarded<bool> host_voice{"voice", false};
  base::Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> shared_display{"display"};

  // Analysis captures: the running one and each host's last status; the captures of an earlier
  // run found at start-up, until they are sent.
  base::Guarded<analysis::Analyses> analyses{"analyses"};
  base::Guarded<std::vector<analysis::Leftover>> leftovers{"analysis"};

  // Raised once at shut-down: errands still running end "cancelled".
  base::Watch<bool> errands_stopped{false};

  // Links and invitations.
  base::Guarded<std::optional<std::string>> deep_link{"link"};
  base::Guarded<std::optional<links::ProgramLink>> program_link{"program link"};
  base::Guarded<std::optional<std::string>> invite{"invite"};
  std::atomic<std::uint64_t> invite_generation{0};
  base::Guarded<std::optional<support::SupportView>> support{"support"};
  // Where links and invitations show; none: the program's main window and shared runtime.
  std::shared_ptr<const support::LinkDesk> link_desk;
  std::atomic<bool> uploads_running{false};
  std::atomic<bool> queue_saver_running{false};
  // The recording upload queue and its worker's seams (app/uploads/worker.hpp); set once by
  // set-up, none before.
  std::shared_ptr<app::uploads::Uploads> uploads;
  // The recordings' metadata by recording ID, until the upload queue takes it.
  base::Guarded<std::map<std::string, RecordingMeta>> recording_meta{"meta"};

  // Sound tests of the settings page: the running microphone test's capture; the number of
  // its stops so far, which a test still starting compares before it installs its capture.
  base::Guarded<std::optional<core::audio::Capture>> mic_test{"mic test"};
  std::atomic<std::uint64_t> mic_test_generation{0};
  base::Guarded<std::optional<core::audio::Ringer>> tone_preview{"preview"};

  // Cancels the viewer connection attempts started so far: raises `connect_attempt`, lifts
  // `connect_generation` to the old attempt number (waking its watchers) when it is lower and
  // stops the busy tone of an attempt up to that number. Returns the old attempt number.
  std::uint64_t cancel_connect();
  // Closes the running viewer session, if any (outside "viewer lock"), as `retire_viewer` does.
  void close_viewer();
  // Closes the session of `handle` and keeps the handle until its goodbye has gone out and the
  // session has ended (dropping it at once would abort the goodbye); not after shut-down.
  void retire_viewer(core::viewer::ViewerHandle handle);
  // Ends the page's video output, if any (outside "video out lock"): its waiting pulls answer
  // "ended".
  void end_video();
  // The number of a new viewer connection attempt.
  std::uint64_t next_attempt() { return connect_attempt.fetch_add(1) + 1; }
  // Whether attempt `n` has been cancelled.
  [[nodiscard]] bool attempt_cancelled(std::uint64_t n) const { return connect_generation.value() >= n; }

  // The viewer's recordings (app/recording/). Last: the threads that close recordings use the
  // state above, so they are stopped and joined first.
  recording::Recordings recordings;
};

// The state registered with the shell, or null before set-up registered it.
[[nodiscard]] std::shared_ptr<AppState> state_of(const shell::Application& app);

}  // namespace app
