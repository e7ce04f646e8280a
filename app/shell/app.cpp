#include "app/shell/app.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/page_feed/feed.hpp"
#include "base/log.hpp"
#include "base/tsan.hpp"

extern char** environ;

namespace app::shell {

namespace {

std::filesystem::path xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / fallback;
}

}  // namespace

// GApplication signal trampolines.
struct AppSignals {
  static int command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self) {
    auto* app = static_cast<Application*>(self);
    if (!g_application_command_line_get_is_remote(cmd)) {
      app->started();
      return 0;
    }
    std::vector<std::string> args;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    base::log::info("[shell] a second start handed over {} arguments", args.size());
    if (app->on_second_instance) app->on_second_instance(args);
    return 0;
  }
  static void scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Application*>(self)->handle_request(request);
  }
};

Application::Application(Config config, std::vector<std::string> args)
    : config_(std::move(config)), args_(std::move(args)), main_thread_(std::this_thread::get_id()) {
  gtk_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (gtk_) g_signal_connect(gtk_, "command-line", G_CALLBACK(AppSignals::command_line), this);
}

Application::~Application() {
  *alive_ = false;
  windows_.clear();
  if (context_) g_object_unref(context_);
  if (gtk_) g_object_unref(gtk_);
}

void Application::add_plugin(std::string name, std::function<void(Call)> handler) {
  plugins_[std::move(name)] = std::move(handler);
}

void Application::run_on_main(std::function<void()> f) {
  auto* fn = new std::function<void()>(std::move(f));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // glib's own locking orders the task before its run on the main loop; told to the race checker.
  base::tsan::released(fn);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        base::tsan::acquired(p);
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          base::log::error("[shell] a task on the main loop failed: {}", e.what());
          base::log::panicked(e.what());
        }
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer p) {
        base::tsan::acquired(p);
        delete static_cast<std::function<void()>*>(p);
      });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void Application::while_alive(std::function<void()> f) {
  run_on_main([alive = alive_, f = std::move(f)] {
    if (*alive) f();
  });
}

int Application::run() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(gtk_), static_cast<int>(args_.size()), argv.data());
  if (!started_) return status;
  windows_.clear();
  if (on_run_event) on_run_event(RunEvent{RunEvent::Kind::Exit, exit_code_});
  return exit_code_;
}

void Application::started() {
  if (started_) return;
  started_ = true;
  g_application_hold(G_APPLICATION(gtk_));
  base::Status ready;
  for (const auto& spec : config_.windows) {
    if (!spec.create) continue;
    if (auto w = create_window(spec); !w) {
      ready = base::fail(std::move(w.error()));
      break;
    }
  }
  if (ready && setup) ready = setup();
  if (!ready) {
    setup_failed(ready.error());
    return;
  }
  if (on_run_event) on_run_event(RunEvent{RunEvent::Kind::Ready, std::nullopt});
}

void Application::setup_failed(const base::Error& error) {
  const std::string text = fmt::format("Failed to setup app: {}", error.message());
  if (on_setup_failed) {
    on_setup_failed(text);
    return;
  }
  base::log::panicked(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  exit(101);
}

base::Status Application::prepare() {
  if (!gtk_) return base::failf("{} is not a valid application identifier", config_.identifier);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return base::failf("cannot open a display (DISPLAY {}, WAYLAND_DISPLAY {})", x && *x ? x : "unset",
                       wayland && *wayland ? wayland : "unset");
  }
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_), nullptr, &err)) {
    auto e = base::Error(err ? err->message : "unknown error").context("registering on the session bus");
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  return {};
}

void Application::exit(int code) {
  while_alive([this, code] {
    if (exiting_ || !started_) return;
    exiting_ = true;
    exit_code_ = code;
    if (on_run_event) on_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
    windows_.clear();
    g_application_release(G_APPLICATION(gtk_));
    g_application_quit(G_APPLICATION(gtk_));
  });
}

void Application::release_name() {
  if (name_released_ || !g_application_get_is_registered(G_APPLICATION(gtk_))) return;
  name_released_ = true;
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_))) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", config_.identifier.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r) g_variant_unref(r);
    if (err) {
      base::log::warn("[shell] releasing the bus name: {}", err->message);
      g_error_free(err);
    }
  }
}

base::Status Application::restart(const std::vector<std::string>& args) {
  // Free the bus name first, so the new start becomes the running program rather than a
  // second start of this one.
  release_name();
  std::string program;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    program = appimage;
  } else {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return base::fail(base::Error(ec, "restart: the program's path"));
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return base::fail(base::Error(std::error_code(rc, std::generic_category()), "restart: start " + program));
  base::log::info("[shell] restarted as {} (pid {})", program, pid);
  exit(0);
  return {};
}

WebKitWebContext* Application::web_context() {
  if (context_) return context_;
  const auto data = (data_dir() / "webview").string();
  const auto cache = (cache_dir() / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), AppSignals::scheme, this, nullptr);
  // Secure: the pages are a secure context (WebCodecs needs one); CORS-enabled: fetch and
  // top-level loads of the scheme work.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());
  // The page feed's extension, told the origin of the pages it may feed.
  if (const auto feed_dir = page_feed::extension_dir(); !feed_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(context_, feed_dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context_, g_variant_new_string(origin().c_str()));
  } else {
    base::log::info("[shell] no page feed: the pages' large answers go through the page scheme");
  }
  return context_;
}

std::filesystem::path Application::config_dir() const {
  return xdg("XDG_CONFIG_HOME", ".config") / config_.identifier;
}
std::filesystem::path Application::data_dir() const {
  return xdg("XDG_DATA_HOME", ".local/share") / config_.identifier;
}
std::filesystem::path Application::cache_dir() const { return xdg("XDG_CACHE_HOME", ".cache") / config_.identifier; }

base::Result<Window*> Application::create_window(WindowSpec spec) {
  if (spec.label.empty()) return base::fail("a window needs a label");
  if (windows_.contains(spec.label)) return base::failf("a window labelled {} already exists", spec.label);
  auto label = spec.label;
  auto w = std::make_unique<Window>(*this, std::move(spec));
  Window* p = w.get();
  windows_.emplace(std::move(label), std::move(w));
  return p;
}

Window* Application::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Application::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

base::Result<std::vector<Monitor>> Application::monitors() const {
  if (monitor_source) return monitor_source();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return base::fail("no display");
  std::vector<Monitor> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    const char* model = gdk_monitor_get_model(m);
    out.push_back(Monitor{model ? model : "",
                          {g.x * scale, g.y * scale, g.width * scale, g.height * scale},
                          {w.x * scale, w.y * scale, w.width * scale, w.height * scale},
                          static_cast<double>(scale),
                          gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

bool Application::composited() const {
  if (composited_source) return composited_source();
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

void Application::window_event(WindowEvent& e) {
  if (on_window_event) on_window_event(e);
}

void Application::window_gone(Window* w) {
  const auto it = windows_.find(w->label());
  if (it == windows_.end() || it->second.get() != w) return;
  // Dropped after the signal that reported it has returned.
  auto owned = std::move(it->second);
  windows_.erase(it);
  run_on_main([p = owned.release()] { delete p; });
}

}  // namespace app::shell
