// A private desktop for the tests and benchmarks of the shell's windows: a program that runs
// itself again on a private session bus with private HOME and XDG folders, an Xvfb with openbox,
// a GLib main loop turned until a condition holds, and pages driven from the outside.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

// Turns the default GLib main loop until `done` holds; false when `timeout` passes first.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60));

// Runs `body` as an async function in the page; its value as JSON (undefined gives null), or
// {"error": message}, also when no answer comes within `timeout`.
nlohmann::json run_js(WebKitWebView* view, const std::string& body,
                      std::chrono::seconds timeout = std::chrono::seconds(60));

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
  // Saves the whole screen as a PNG at `path`; false when that fails.
  bool screenshot(const std::filesystem::path& path) const;

private:
  std::unique_ptr<Xvfb> xvfb_;
  pid_t wm_ = -1;
};

}  // namespace tl_test
