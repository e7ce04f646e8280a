// The web-view shell: a GtkApplication under the program's identifier that owns the windows,
// serves the embedded pages on its own scheme, carries page calls to the program's command
// handler (after the permission check), sends events and channel records to the pages, keeps
// the program single and can restart it.
//
// Everything but `run_on_main`, `emit`, `emit_to`, `exit` and Call/Channel answers runs on the
// main thread (the thread that runs `run`).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/call.hpp"
#include "app/shell/config.hpp"
#include "app/shell/window.hpp"
#include "base/error.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace app::shell {

class TrayIcons;

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;  // for ExitRequested: the code asked for
};

struct WindowEvent {
  // PageLoaded: the window's web view committed a new page (its first, a reload or another
  // page); channels of the page before are closed by then.
  enum class Kind { CloseRequested, Destroyed, Focused, Blurred, Moved, Resized, FileDrop, PageLoaded };
  std::string label;
  Kind kind;
  std::vector<std::string> paths;  // FileDrop: the dropped files
  // CloseRequested: keeps the window open. A close request nobody prevents here goes to the
  // window's page when the page follows them (event "close-requested"); the page then closes
  // the window itself. Otherwise the window closes.
  void prevent() { prevented = true; }
  bool prevented = false;
};

class Application {
public:
  Application(Config config, std::vector<std::string> args);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Handlers, set before `run`.
  std::function<void(const RunEvent&)> on_run_event;
  // The program's set-up: called once on the main thread when the loop is ready, after the
  // windows the configuration marks for creation are made and before the Ready run event. A
  // window that cannot be made, or a failed set-up, stops the program: `on_setup_failed` gets
  // the text "Failed to setup app: <error>" when it is set; otherwise that text is an
  // unrecoverable error (logged, and written to standard error) and the program exits with 101.
  std::function<base::Status()> setup;
  std::function<void(const std::string& text)> on_setup_failed;
  std::function<void(WindowEvent&)> on_window_event;
  // The program's commands: true when the name is known (the call is then answered by the
  // handler, now or later); false makes the shell answer "Command <name> not found".
  std::function<bool(Call)> invoke_handler;
  // Arguments of a later start of the program (which ends with status 0 once they are here).
  std::function<void(const std::vector<std::string>& args)> on_second_instance;
  // Clicks on the items of a tray icon's menu, by item id, after the icon's own handler.
  std::function<void(const std::string& id)> on_menu_event;
  // The tray icons by id; kept by the tray layer (app/shell/tray.hpp), which fills it.
  std::shared_ptr<TrayIcons> tray_icons;
  // Commands "plugin:<name>|<command>" of an extension (those with a row in commands.hpp).
  void add_plugin(std::string name, std::function<void(Call)> handler);

  // Starts the toolkit on the desktop's display and registers the program on the session bus
  // (where a second start finds the running program). `run` does both when they are not done,
  // but a failure there ends the process the toolkit's way: the program calls this first, to
  // report a failure itself.
  [[nodiscard]] base::Status prepare();
  // Runs the main loop until `exit`. A second start hands its arguments to the running
  // program and returns that program's answer instead. Returns the exit code.
  int run();
  // Asks the program to exit with `code` (any thread).
  void exit(int code);
  // Frees the program's bus name, starts the program again with `args` (the AppImage named by
  // $APPIMAGE, else this executable) and exits.
  base::Status restart(const std::vector<std::string>& args);
  // Runs `f` on the main loop (any thread).
  static void run_on_main(std::function<void()> f);

  // The arguments the program was started with, the program path first.
  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }
  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] std::string origin() const { return config_.scheme + "://localhost"; }

  // Windows.
  base::Result<Window*> create_window(WindowSpec spec);
  // The desktop's monitors in the toolkit's order; fails when there is no display.
  [[nodiscard]] base::Result<std::vector<Monitor>> monitors() const;
  // Whether a compositing manager runs (transparent windows show what lies below).
  [[nodiscard]] bool composited() const;
  // Stand-ins for the desktop's answers to the two questions above (tests); empty: the toolkit's.
  std::function<std::vector<Monitor>()> monitor_source;
  std::function<bool()> composited_source;
  [[nodiscard]] Window* window(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> labels() const;

  // Events to every page and to the listeners of the program; to one window's page only.
  // From any thread; a failure is ignored.
  void emit(std::string event, nlohmann::json payload = nullptr);
  void emit_to(std::string label, std::string event, nlohmann::json payload = nullptr);
  // Listens to the program's own events (never to those of the pages).
  std::uint64_t listen(std::string event, std::function<void(const nlohmann::json&)> handler);
  void unlisten(std::uint64_t id);

  // One object the program keeps in the shell; set once.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    if (state_.has_value()) return false;
    state_ = std::move(state);
    return true;
  }
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    const auto* p = std::any_cast<std::shared_ptr<T>>(&state_);
    return p ? *p : nullptr;
  }

  // The program's folders, named after its identifier.
  [[nodiscard]] std::filesystem::path config_dir() const;
  [[nodiscard]] std::filesystem::path data_dir() const;
  [[nodiscard]] std::filesystem::path cache_dir() const;

  // Opens a URL or file with the desktop's handler (xdg-open, given as one argument).
  base::Status open_with_desktop(const std::string& target);
  // Shows `path` selected in its folder in the desktop's file manager (ShowItems of
  // org.freedesktop.FileManager1 on the session bus); fails with the bus's error text.
  base::Status reveal(const std::filesystem::path& path);

  [[nodiscard]] GtkApplication* gtk() const { return gtk_; }

private:
  friend class Window;
  friend struct AppSignals;
  friend struct WindowSignals;
  friend struct ShellCommands;
  void started();
  void setup_failed(const base::Error& error);
  void handle_request(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request, Window* window, std::string command);
  void window_event(WindowEvent& e);
  void window_gone(Window* w);
  void release_name();
  WebKitWebContext* web_context();
  void deliver(const std::string& label, const std::string& event, const nlohmann::json& payload);
  // Runs `f` on the main loop unless this application is gone by then: events and exits queued
  // from other threads may come due after it.
  void while_alive(std::function<void()> f);

  Config config_;
  std::vector<std::string> args_;
  GtkApplication* gtk_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::function<void(Call)>, std::less<>> plugins_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const nlohmann::json&)>>> listeners_;
  std::uint64_t next_listener_ = 1;
  mutable std::mutex state_mutex_;
  std::any state_;
  bool started_ = false;
  int exit_code_ = 0;
  bool exiting_ = false;
  bool name_released_ = false;
  std::thread::id main_thread_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace app::shell
