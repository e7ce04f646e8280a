// A private desktop for the tests and benchmarks of the shell's windows: a program that runs
// itself again on a private session bus with private HOME and XDG folders (and again in a role,
// when a test needs a second process), an Xvfb with openbox, a GLib main loop turned until a
// condition holds, pages driven from the outside, and the desktop's StatusNotifierWatcher that
// tray icons register with.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "testing/xvfb.hpp"

namespace tl_test {

struct PrivateSession {
  // Set (to the session's folder) in the program that runs on the private bus.
  std::string marker;
  // The name of the temporary folder, before its random part ("tl-shell" → "tl-shell-XXXXXX").
  std::string folder_prefix;
  // LANG=C.UTF-8 and no LANGUAGE or LC_ALL, for tests that read the language of the session.
  bool plain_language = false;
};

// Unless $<marker> is set or the tests are only being listed: makes the session's folders
// ("home", "config", "data", "cache", "run"), points HOME and XDG_* at them, runs this program
// again with its own arguments under dbus-run-session, removes the folders and ends the process
// with the program's exit code. Returns in the program that runs on the private bus.
void rerun_in_private_session(const PrivateSession& session);

// Roles: a test that needs a second process starts this program again with the variable that
// names a role set; before main the program then runs that role and ends with its result.
using Role = int (*)(std::vector<std::string> args);
// When $<variable> names a role: runs it with this program's arguments and ends the process with
// its result (127 for an unknown role). Otherwise returns.
void run_role_if_asked(const char* variable, const std::map<std::string, Role>& roles);
// Starts this program again with `args` after its path and `env` added to its environment (in
// place of variables of the same names); its process id, or -1.
pid_t spawn_self(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env);
// Waits for `pid` to end: its exit code, 128 + the signal that ended it, or -1.
int wait_for_exit(pid_t pid);

// A file's whole content ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes `text` so that a reader in another process never sees half of it.
void publish(const std::filesystem::path& path, const std::string& text);

// Turns the default GLib main loop until `done` holds; false when `timeout` passes first.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60));
// The same for conditions outside this process (the X server, the window manager) whose checks
// take a while: between two checks the loop runs for 50 ms, so that its idle work (drawing among
// it) gets its turn.
bool pump_slowly_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60));
// Runs `work` (a slow read of the screen, say) on a thread of its own while the main loop keeps
// turning, and gives its result: on a busy machine a read takes a second or more, and a main
// loop held that long leaves the windows unpainted.
template <typename F>
std::invoke_result_t<F> beside_main_loop(F work) {
  auto running = std::async(std::launch::async, std::move(work));
  pump_until([&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::minutes(10));
  return running.get();
}

// Runs `body` as an async function in the page; its value as JSON (undefined gives null), or
// {"error": message}, also when no answer comes within `timeout`.
nlohmann::json run_js(WebKitWebView* view, const std::string& body,
                      std::chrono::seconds timeout = std::chrono::seconds(60));
// Whether the view's page has loaded, with the shell's bridge, and has marked its document with
// a "data-page" attribute, as the fixture pages do.
bool page_ready(WebKitWebView* view);

// The item of a tray icon as the watcher knows it: its bus name and object path.
struct TrayItem {
  std::string bus, path;
};

// The desktop's StatusNotifierWatcher, served by this process on the session bus while its main
// loop turns, as a panel's would be: the items that registered, in order.
class StatusNotifierWatcher {
public:
  StatusNotifierWatcher() = default;
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Takes the watcher's name on the session bus; throws when that fails.
  void start();
  [[nodiscard]] GDBusConnection* bus() const { return bus_; }

  std::vector<TrayItem> items;

private:
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

// A method call on `bus` answered while the main loop turns (the callee may live in this
// process); null after an error, whose text goes to `error`.
GVariant* bus_call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
                   const char* method, GVariant* params, std::string* error = nullptr);
// A text property of a StatusNotifierItem ("Title", "Menu", ...), or "<none>".
std::string item_property(GDBusConnection* bus, const TrayItem& item, const char* name);

// An Xvfb, with openbox running on it unless `window_manager` is false. Throws when either does
// not come up.
class Desktop {
public:
  explicit Desktop(const std::string& screen = "1280x800x24", bool window_manager = true);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  [[nodiscard]] Xvfb& xvfb() { return *xvfb_; }
  [[nodiscard]] const std::string& display() const { return xvfb_->display(); }
  // Runs a shell command against this display; returns its exit status.
  int run(const std::string& command) const { return xvfb_->run(command); }
  // The X window of a visible window titled exactly `title`, or "".
  [[nodiscard]] std::string visible_window(const std::string& title) const;
  // Saves the whole screen as a PNG at `path`; false when that fails.
  bool screenshot(const std::filesystem::path& path) const;

private:
  std::unique_ptr<Xvfb> xvfb_;
  pid_t wm_ = -1;
};

}  // namespace tl_test
