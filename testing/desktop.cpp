#include "testing/desktop.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "testing/command.hpp"

extern char** environ;

namespace tl_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Starts `argv` (looked up on PATH) as a child that is killed when this process ends, however it
// ends: a test that times out or crashes leaves no desktop, window manager or session behind to
// hold the test runner's output open. The signal follows the thread that starts the child, so
// it is started from the test's own thread.
pid_t spawn_bound(char* const* argv) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  execvp(argv[0], argv);
  _exit(127);
}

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

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

void run_role_if_asked(const char* variable, const std::map<std::string, Role>& roles) {
  const char* role = std::getenv(variable);
  if (!role || !*role) return;
  const auto it = roles.find(role);
  const int code = it == roles.end() ? 127 : it->second(own_arguments());
  std::fflush(nullptr);
  _exit(code);
}

pid_t spawn_self(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv_text{fs::read_symlink("/proc/self/exe").string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || (entry.starts_with(k) && entry.substr(k.size()).starts_with('='));
    if (!replaced) env_text.emplace_back(entry);
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int wait_for_exit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t got = -1;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void publish(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, path);
}

void rerun_in_private_session(const PrivateSession& session) {
  if (std::getenv(session.marker.c_str())) {
    // The run inside the session ends with the session (which ends with the first run).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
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
  const pid_t pid = spawn_bound(argv.data());
  int status = 1;
  if (pid > 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(nullptr);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool pump_slowly_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    bool woke = false;
    g_timeout_add(
        50,
        [](gpointer p) {
          *static_cast<bool*>(p) = true;
          return gboolean(G_SOURCE_REMOVE);
        },
        &woke);
    while (!woke) g_main_context_iteration(nullptr, TRUE);
  }
  return true;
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

bool page_ready(WebKitWebView* view) {
  if (!pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); })) return false;
  return run_js(view, "return !!window.__TESSALINE__ && document.documentElement.dataset.page !== undefined;") == true;
}

void StatusNotifierWatcher::start() {
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) {
    const std::string why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    throw std::runtime_error("status notifier watcher: " + why);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer self) {
        auto* w = static_cast<StatusNotifierWatcher*>(self);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
          w->items.push_back(item);
          const std::string name = item.bus + item.path;
          g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                        "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer self) -> GVariant* {
        auto* w = static_cast<StatusNotifierWatcher*>(self);
        const std::string_view p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& i : w->items) g_variant_builder_add(&b, "s", (i.bus + i.path).c_str());
        return g_variant_builder_end(&b);
      },
      nullptr,
      {}};
  const guint registered = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                             &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  if (registered == 0) throw std::runtime_error("status notifier watcher: the object could not be registered");
  g_bus_own_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierWatcher*>(self)->owned_ = true; },
      nullptr, this, nullptr);
  if (!pump_until([&] { return owned_; })) throw std::runtime_error("status notifier watcher: the name was not given");
}

GVariant* bus_call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
                   const char* method, GVariant* params, std::string* error) {
  struct Result {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  };
  // Shared with the callback, which may still come after a time-out.
  auto result = std::make_shared<Result>();
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::shared_ptr<Result>> held(static_cast<std::shared_ptr<Result>*>(p));
        GError* err = nullptr;
        (*held)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (err) {
          (*held)->error = err->message;
          g_error_free(err);
        }
        (*held)->done = true;
      },
      new std::shared_ptr<Result>(result));
  pump_until([&] { return result->done; }, std::chrono::seconds(30));
  if (error) *error = result->error;
  return result->done ? result->value : nullptr;
}

std::string item_property(GDBusConnection* bus, const TrayItem& item, const char* name) {
  GVariant* r = bus_call(bus, item.bus, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return "<none>";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "<not a string>";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

Desktop::Desktop(const std::string& screen, bool window_manager) : xvfb_(std::make_unique<Xvfb>(screen)) {
  if (!window_manager) return;
  std::vector<char*> argv{const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
  wm_ = spawn_bound(argv.data());
  if (wm_ < 0) {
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

std::string Desktop::visible_window(const std::string& title) const {
  auto id = output_of("DISPLAY=" + display() + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
  return id;
}

bool Desktop::screenshot(const fs::path& path) const {
  return xvfb_->run("import -window root '" + path.string() + "'") == 0;
}

}  // namespace tl_test
