#include "app/shell/app.hpp"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/assets.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/hub.hpp"
#include "app/shell/permissions.hpp"
#include "base/log.hpp"

extern char** environ;

namespace app::shell {

namespace {

using json = nlohmann::json;

// "scheme://host[:port]" of an address, or "" when it has none.
std::string origin_of(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return {};
  const auto end = uri.find_first_of("/?#", sep + 3);
  return std::string(uri.substr(0, end));
}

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
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          base::log::error("[shell] a task on the main loop failed: {}", e.what());
          base::log::panicked(e.what());
        }
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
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

void Application::deliver(const std::string& label, const std::string& event, const json& payload) {
  const std::string script =
      "window.__TESSALINE__&&window.__TESSALINE__.__event(" + dump(json(event)) + "," + dump(payload) + ");";
  if (label.empty()) {
    for (auto& [l, w] : windows_) w->eval(script);
    return;
  }
  if (Window* w = window(label)) w->eval(script);
}

void Application::emit(std::string event, json payload) {
  while_alive([this, event = std::move(event), payload = std::move(payload)] {
    deliver({}, event, payload);
    std::vector<std::function<void(const json&)>> handlers;
    for (const auto& [id, l] : listeners_)
      if (l.first == event) handlers.push_back(l.second);
    for (const auto& h : handlers) h(payload);
  });
}

void Application::emit_to(std::string label, std::string event, json payload) {
  while_alive([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    deliver(label, event, payload);
  });
}

std::uint64_t Application::listen(std::string event, std::function<void(const json&)> handler) {
  const auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void Application::unlisten(std::uint64_t id) { listeners_.erase(id); }

base::Status Application::open_with_desktop(const std::string& target) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    auto e = base::Error(err->message).context("xdg-open");
    g_error_free(err);
    return base::fail(std::move(e));
  }
  return {};
}

base::Status Application::reveal(const std::filesystem::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    auto e = base::Error(err ? err->message : "no session bus");
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    auto e = base::Error(err ? err->message : "not a path");
    if (err) g_error_free(err);
    g_object_unref(bus);
    return base::fail(std::move(e));
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (r == nullptr) {
    auto e = base::Error(err ? err->message : "the file manager did not answer");
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  g_variant_unref(r);
  return {};
}

// ---- requests of the page scheme ----

void Application::handle_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const auto sep = uri.find("://");
  const auto slash = uri.find('/', sep == std::string::npos ? 0 : sep + 3);
  const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = nullptr;
  for (auto& [label, w] : windows_)
    if (w->web_view() == view) window = w.get();

  if (path.starts_with("/__ipc/")) {
    std::string command = percent_decode(std::string_view(path).substr(7));
    if (const auto q = command.find_first_of("?#"); q != std::string::npos) command.resize(q);
    handle_ipc(request, window, std::move(command));
    return;
  }
  if (!config_.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no pages");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto found = config_.assets->resolve(path);
  if (!found) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const std::string type(found->mime);
  respond(request, 200, type.c_str(), std::move(found->bytes));
}

void Application::handle_ipc(WebKitURISchemeRequest* request, Window* window, std::string command) {
  auto state = std::make_shared<Call::State>();
  state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  state->command = std::move(command);
  Call call(state);
  if (!window) {
    call.reply_error("the calling page has no window");
    return;
  }
  state->label = window->label();
  state->hub = window->hub();

  std::string content_type, origin_header;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer p) {
          static_cast<Call::State*>(p)->headers.emplace_back(name, value);
        },
        state.get());
  }
  if (auto t = call.header("Content-Type")) content_type = *t;
  if (auto o = call.header("Origin")) origin_header = *o;

  // The caller's origin: the page shown in the window, and the request's own origin when it
  // names one (a frame of another origin inside our page).
  std::string origin = origin_of(window->uri());
  if (origin == this->origin() && !origin_header.empty()) origin = origin_header;
  if (auto st = check_permission(state->command, state->label, origin, this->origin()); !st) {
    base::log::warn("[shell] {} from {} ({}): {}", state->command, state->label, origin, st.error());
    call.reply_error(st.error().message());
    return;
  }

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    call.reply_error("a command is called with POST");
    return;
  }
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    std::uint8_t buf[65536];
    for (;;) {
      GError* err = nullptr;
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
      if (n < 0) {
        call.reply_error(std::string("reading the call: ") + err->message);
        g_error_free(err);
        g_object_unref(in);
        return;
      }
      if (n == 0) break;
      state->body.insert(state->body.end(), buf, buf + n);
    }
    g_object_unref(in);
  }
  if (content_type.starts_with("application/json")) {
    if (state->body.empty()) {
      state->args = json::object();
    } else {
      auto payload = read_json_payload(state->body);
      state->args = std::move(payload.value);
      state->repeated = std::move(payload.repeated);
      if (state->args.is_discarded()) {
        call.reply_error(fmt::format("command {}: the arguments are not JSON", state->command));
        return;
      }
    }
    state->body.clear();
  } else {
    state->raw = true;
  }

  try {
    if (state->command.starts_with("plugin:")) {
      if (const ShellCommand* c = find_shell_command(state->command)) {
        c->handler(*this, call);
        return;
      }
    } else if (invoke_handler && invoke_handler(call)) {
      return;
    }
    call.reply_error(fmt::format("Command {} not found", state->command));
  } catch (const std::exception& e) {
    base::log::error("[shell] command {} failed: {}", state->command, e.what());
    call.reply_error(e.what());
  }
}

}  // namespace app::shell
