// App-only mode in a host session: the viewer sees one program of the host instead of the
// whole desktop. The session's rows open, resize and close the app-only screen, list the
// windows and installed programs, show the one the viewer picks, follow its window every
// 700 ms while only that program is wanted, and keep capture and the pop-up watcher in line
// with the shown window. Every call into the app-only screen runs on the blocking pool; the
// screen is always in exactly one place: the session's state, a running job, or dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/task_group.hpp"
#include "core/host/session/part.hpp"
#include "core/services/desktop/device_screen.hpp"
#include "core/services/desktop/host_apps.hpp"
#include "core/services/desktop/popups.hpp"

namespace core::host {

// How long a started program's window is waited for.
inline constexpr std::chrono::seconds kOpenedWait{6};

// The (key, name) of each program of the last app list, by its id ("app keys lock").
using AppKeys = base::Guarded<std::vector<std::pair<std::string, std::string>>>;

// A session's app-only state.
struct AppMode {
  std::optional<device_screen::DeviceScreen> screen;  // present while app-only mode is open
  bool app_only = false;                              // only the shown program is wanted
  std::optional<popups::Watch> popups;                // the pop-up watcher of the shown window
  std::shared_ptr<AppKeys> keys = std::make_shared<AppKeys>("app keys");
  asio::any_io_executor blocking;      // where the screen's jobs run: the session's blocking pool
  base::TaskGroup* tasks = nullptr;    // the part's, where app lists run; none: each on its own
};

// The installed programs and their opener: the host's programs (host_apps::Apps), which the
// kit passes; none by default.
struct AppOnlyParts {
  std::function<std::vector<host_apps::App>()> installed = [] { return std::vector<host_apps::App>{}; };
  std::function<std::shared_ptr<host_apps::Provider>()> opener = [] { return std::shared_ptr<host_apps::Provider>(); };

  // The parts over `apps`, which they keep.
  static AppOnlyParts of(std::shared_ptr<host_apps::Apps> apps) {
    return {[apps] { return apps->installed(); }, [apps] { return apps->user(); }};
  }
};

// Points capture at the shown window and keeps the pop-up watcher running for it while a
// window is shown (the app-only screen exists, only the program is wanted and the screen
// shows one); otherwise clears both. Gives the ShownApp to send while a window is shown.
[[nodiscard]] std::optional<proto::HostMsg> shown_window(const device_screen::DeviceScreen* screen, bool app_only,
                                                         CaptureShared& capture,
                                                         std::optional<popups::Watch>& popup_watch,
                                                         const ControlLane& lane);

// The app list: lists the installed programs on the blocking pool `pool` (a failure lists none),
// replaces `keys` with their (key, name) in list order and sends Apps with ids 0, 1, 2, …
base::Task<void> list_apps(ControlLane lane, std::shared_ptr<AppKeys> keys,
                           std::function<std::vector<host_apps::App>()> installed, base::Clock& clock,
                           asio::any_io_executor pool);

// The session's app-only part: the rows DeviceScreen, ListWindows, ShowWindow, ListApps, OpenApp,
// AppOnly, QuitShown, PhoneScale and PhoneTurn, and the follow tick, on the session's app-only
// state. Its stop clears the shown window from the capture and waits for a running app list; the
// state goes with the part.
class AppOnlyPart final : public SessionPart {
public:
  explicit AppOnlyPart(std::shared_ptr<const AppOnlyParts> parts) : parts_(std::move(parts)) {}
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  std::shared_ptr<const AppOnlyParts> parts_;
  std::optional<base::TaskGroup> tasks_;
  AppMode mode_;
};

[[nodiscard]] PartMaker app_only_part(AppOnlyParts parts = {});

}  // namespace core::host
