#include "testing/desktop.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tl_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "private session: %s\n", what.c_str());
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

void rerun_in_private_session(const PrivateSession& session) {
  if (std::getenv(session.marker.c_str())) return;
  auto args = own_arguments();
  if (args.empty()) give_up("no arguments in /proc/self/cmdline");
  for (const auto& a : args)
    if (a.starts_with("--gtest_list_tests")) return;
  std::string dir = (fs::temp_directory_path() / (session.folder_prefix + "-XXXXXX")).string();
  if (!mkdtemp(dir.data())) give_up("no temporary folder");
  const fs::path root = dir;
  for (const char* sub : {"home", "config", "data", "cache", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  setenv(session.marker.c_str(), dir.c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in the private session
  if (session.plain_language) {
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  args[0] = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv_text{"dbus-run-session", "--"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 1;
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), environ) == 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(nullptr);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A tick keeps the loop turning while the condition depends on something outside it.
  const guint tick = g_timeout_add(20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

json run_js(WebKitWebView* view, const std::string& body, std::chrono::seconds timeout) {
  struct Result {
    bool done = false;
    json value;
  };
  // Shared with the callback, which may still come after a time-out.
  auto result = std::make_shared<Result>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::shared_ptr<Result>> held(static_cast<std::shared_ptr<Result>*>(p));
        Result& r = **held;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          r.value = {{"error", err->message}};
          g_error_free(err);
        } else {
          gchar* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          r.value = text ? json::parse(text, nullptr, false) : json(nullptr);
          g_free(text);
          g_object_unref(v);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!pump_until([&] { return result->done; }, timeout)) return {{"error", "no answer from the page"}};
  return result->value;
}

Desktop::Desktop(const std::string& screen, bool window_manager) : xvfb_(std::make_unique<Xvfb>(screen)) {
  if (!window_manager) return;
  std::vector<char*> argv{const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
  if (posix_spawnp(&wm_, "openbox", nullptr, nullptr, argv.data(), environ) != 0) {
    wm_ = -1;
    throw std::runtime_error("openbox could not be started");
  }
  // Long: the machine may be busy with other tests.
  if (!pump_until([&] { return xvfb_->run("wmctrl -m >/dev/null 2>&1") == 0; }, std::chrono::seconds(180))) {
    kill(wm_, SIGTERM);
    waitpid(wm_, nullptr, 0);
    throw std::runtime_error("openbox did not start");
  }
}

Desktop::~Desktop() {
  if (wm_ > 0) {
    kill(wm_, SIGTERM);
    waitpid(wm_, nullptr, 0);
  }
}

bool Desktop::screenshot(const fs::path& path) const {
  return xvfb_->run("import -window root '" + path.string() + "'") == 0;
}

}  // namespace tl_test
