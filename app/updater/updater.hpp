// The self-updater: it asks the release server for a newer release 60 s after the start, then
// 21,600 s after the end of each check, and whenever the settings page asks.
//
// Run as an AppImage in a folder this process may write to (`Mode::Silent`), it downloads the
// package, has its signature checked, waits while a session is busy (asking again every 60 s),
// replaces the AppImage and restarts the program. Otherwise (`Mode::Manual`) it only shows the
// version to the pages, whose user fetches it from the web site.
//
// The pages follow it through `View` (command `update_state`, event "update-state"). The state
// (`Updates`) is the application state's, made by set-up; without it the view is the initial
// one and nothing is kept. Window and tray work runs on the shell's main thread; the checks run
// as tasks. One check runs at a time in the process: one that finds another running returns at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"
#include "app/updater/download.hpp"
#include "app/updater/install.hpp"
#include "base/task_group.hpp"
#include "app/updater/release.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"

namespace app::shell {
class Application;
struct Config;
}  // namespace app::shell

namespace app::updater {

inline constexpr auto first_check = std::chrono::seconds(60);
inline constexpr auto check_period = std::chrono::seconds(21600);
inline constexpr auto busy_retry = std::chrono::seconds(60);
// Opened by `update_apply` for a version the user downloads by hand.
inline constexpr std::string_view website = "https://tessaline.app/download";
inline constexpr const char* state_event = "update-state";

// What the pages are shown.
struct View {
  std::optional<std::string> version;  // the version on offer
  std::optional<std::string> action;   // "download": the user fetches it from the web site
  bool installing = false;

  // {"version", "action", "installing"}, all three always present.
  [[nodiscard]] nlohmann::ordered_json json() const;
  bool operator==(const View&) const = default;
};

// A package downloaded and checked, waiting to be installed.
struct Pending {
  Release release;
  std::string bytes;
};

struct Inner {
  std::optional<Pending> pending;
  View view;
};

// The main window and the tray as the updater meets them, on the main thread. Each empty one is
// the shell's own.
struct Desk {
  std::function<bool(shell::Application&)> main_visible;  // a missing window is not visible
  std::function<bool(shell::Application&)> has_tray;      // the tray icon "main" exists
  std::function<base::Status(shell::Application&)> install_tray;
  std::function<void(shell::Application&)> show_main;
};

struct Updates {
  // `runtime`: where the background checks of `update_check` run.
  explicit Updates(asio::any_io_executor ex) : runtime(std::move(ex)) {}

  base::Guarded<Inner> inner{"update"};
  asio::any_io_executor runtime;
  // The background checks that `update_check` starts; stopped at shut-down.
  base::TaskGroup tasks{runtime};
  Desk desk;  // set by tests before the state is shared
  // The requests' time-outs (the HTTP client is the application state's).
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds package_timeout{30 * 60'000};
};

// The updater state of the application, or none before set-up made it.
[[nodiscard]] std::shared_ptr<Updates> updates_of(const shell::Application& app);

// Sets the release server's address and key in the program's configuration. Test builds take a
// loopback https endpoint from TESSALINE_TEST_UPDATE_ENDPOINT and a key from
// TESSALINE_TEST_UPDATE_PUBKEY.
void configure(shell::Config& config);

// The periodic checks, for ever, on the application state's clock; a failed check is logged.
[[nodiscard]] base::Task<> start(shell::Application& app);

// One check, as the periodic task runs it: finds a newer release and, by the mode, offers it or
// installs it. Answers the failure's text.
[[nodiscard]] base::Task<base::Status> check(shell::Application& app);

// Asks the release server once and answers the version on offer (none when there is no newer
// one); a version not offered yet is then checked by a background task.
[[nodiscard]] base::Task<base::Result<std::optional<std::string>>> update_check(shell::Application& app);

[[nodiscard]] View view(const shell::Application& app);
// Stores the view and tells every window ("update-state").
void set_view(shell::Application& app, View v);

// Installs the downloaded package and restarts; on a failure the package is kept, the view no
// longer installing, and the tray and main window are restored on the main thread.
[[nodiscard]] base::Task<base::Status> install(shell::Application& app);

// Queues the restart on the main thread: the start's arguments without "--hidden", then
// "--hidden" once when `hidden` and a tray icon exists. A failed restart is logged.
[[nodiscard]] base::Status restart(shell::Application& app, bool hidden);

// Main thread: brings the tray icon back when it is missing and shows the main window when it
// was visible or there is no tray.
void recover_from_failed_install(shell::Application& app, bool was_visible);

// Opens the web site for a version on offer for download; "no update" otherwise.
[[nodiscard]] base::Status update_apply(shell::Application& app);

// The commands `update_state`, `update_check` and `update_apply`.
[[nodiscard]] std::span<const dispatch::Command> update_commands();

}  // namespace app::updater
