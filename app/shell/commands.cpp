#include "app/shell/commands.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app.hpp"

namespace app::shell {

namespace {

using json = nlohmann::json;

// The program's windows. Start at login, deep links, link opening and updates are reached only
// through program commands, and the only dialog a page may open is the file-open dialog: none
// of those has a row.
constexpr std::string_view pages[] = {
    "main",        "chat",      "glow-*", "history", "popup-*",  "privacy-*",
    "recording",   "recording-*", "recordings", "report", "settings", "teambook",
};

json arg(const Call& call, const char* key) {
  const json& a = call.args();
  if (a.is_object() && a.contains(key)) return a[key];
  return nullptr;
}

// The window named by the argument "label", else the calling window.
Window* target(const Application& app, const Call& call) {
  const json l = arg(call, "label");
  return app.window(l.is_string() ? l.get<std::string>() : call.label());
}

json monitor_json(GdkMonitor* m) {
  GdkRectangle r, work;
  gdk_monitor_get_geometry(m, &r);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? model : ""},
          {"position", {{"x", r.x}, {"y", r.y}}},
          {"size", {{"width", r.width}, {"height", r.height}}},
          {"workArea", {{"x", work.x}, {"y", work.y}, {"width", work.width}, {"height", work.height}}},
          {"scaleFactor", gdk_monitor_get_scale_factor(m)}};
}

json point(Point p) { return {{"x", p.x}, {"y", p.y}}; }
json size(Size s) { return {{"width", s.width}, {"height", s.height}}; }

// A question to the target window, answered with F(window).
template <auto F>
void query(Application& app, const Call& call) {
  Window* w = target(app, call);
  if (!w) return call.reply_error("no such window");
  call.reply(F(*w));
}

// An operation on the target window with the argument "value", answered with null once done.
// The window may be gone afterwards (close, destroy).
template <auto F>
void operate(Application& app, const Call& call) {
  Window* w = target(app, call);
  if (!w) return call.reply_error("no such window");
  F(*w, arg(call, "value"));
  call.reply(nullptr);
}

void reply_monitor(const Call& call, GdkMonitor* m) { call.reply(m ? monitor_json(m) : json(nullptr)); }

GdkDisplay* display() { return gdk_display_get_default(); }

bool flag(const json& v) { return v.is_boolean() && v.get<bool>(); }

// [r, g, b, a] in 0..255
void set_background_color(Window& w, const json& v) {
  const auto c = [&](std::size_t i, int d) { return v.is_array() && v.size() > i ? v[i].get<int>() : d; };
  w.set_background_color(c(0, 0) / 255.0, c(1, 0) / 255.0, c(2, 0) / 255.0, c(3, 255) / 255.0);
}

void create_webview_window(Application& app, const Call& call) {
  const json o = arg(call, "options").is_object() ? arg(call, "options") : call.args();
  WindowSpec spec;
  spec.label = o.value("label", "");
  spec.url = o.value("url", "index.html");
  spec.title = o.value("title", "");
  spec.width = o.value("width", 800);
  spec.height = o.value("height", 600);
  if (o.contains("minWidth")) spec.min_width = o.value("minWidth", 0);
  if (o.contains("minHeight")) spec.min_height = o.value("minHeight", 0);
  if (o.contains("x") && o.contains("y")) {
    spec.x = o.value("x", 0);
    spec.y = o.value("y", 0);
  }
  spec.center = o.value("center", false);
  spec.visible = o.value("visible", true);
  spec.decorations = o.value("decorations", true);
  spec.transparent = o.value("transparent", false);
  spec.resizable = o.value("resizable", true);
  spec.focus = o.value("focus", true);
  spec.always_on_top = o.value("alwaysOnTop", false);
  spec.skip_taskbar = o.value("skipTaskbar", false);
  auto w = app.create_window(std::move(spec));
  if (!w) call.reply_error(w.error().message());
  else call.reply(nullptr);
}

// The desktop's file chooser; answers the chosen path (paths with "multiple"), or null.
void dialog_open(Application& app, const Call& call) {
  const json title = arg(call, "title");
  const bool directory = flag(arg(call, "directory"));
  const bool multiple = flag(arg(call, "multiple"));
  Window* w = app.window(call.label());
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.is_string() ? title.get<std::string>().c_str() : nullptr, w ? GTK_WINDOW(w->widget()) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  struct Pending {
    Call call;
    bool multiple;
  };
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        auto* pending = static_cast<Pending*>(p);
        json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          json paths = json::array();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f; f = f->next) {
            paths.push_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
          answer = pending->multiple ? paths : (paths.empty() ? json(nullptr) : paths[0]);
        }
        pending->call.reply(answer);
        g_object_unref(d);
      }),
      new Pending{call, multiple}, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// The rows; a friend of the application and its windows, for the page-side event service and
// the extensions.
struct ShellCommands {
  static std::span<const ShellCommand> rows();

  // Page events reach the pages only, never the program's listeners.
  template <bool To>
  static void emit(Application& app, const Call& call) {
    const json event = arg(call, "event");
    if (!event.is_string()) return call.reply_error("an event needs a name");
    std::string to;
    if (To) {
      const json t = arg(call, "target");
      if (!t.is_string()) return call.reply_error("emit_to needs a target label");
      to = t.get<std::string>();
    }
    app.deliver(to, event.get<std::string>(), arg(call, "payload"));
    call.reply(nullptr);
  }

  // The page's listeners live in the page; the window only notes which events it follows.
  template <bool On>
  static void listen(Application& app, const Call& call) {
    const json event = arg(call, "event");
    if (!event.is_string()) return call.reply_error("listening needs an event name");
    if (Window* w = app.window(call.label())) w->page_listen(event.get<std::string>(), On);
    call.reply(nullptr);
  }

  // A command of the extension named by the command's group, when one is installed.
  static void extension(Application& app, const Call& call) {
    const std::string_view cmd = call.command();
    const auto bar = cmd.find('|');
    if (const auto it = app.plugins_.find(cmd.substr(7, bar - 7)); bar != cmd.npos && it != app.plugins_.end()) {
      it->second(call);
      return;
    }
    call.reply_error(fmt::format("Command {} not found", cmd));
  }
};

std::span<const ShellCommand> ShellCommands::rows() {
  using A = Application;
  using C = const Call&;
  static constexpr ShellCommand table[] = {
      // application information and listeners
      {"plugin:app|name", [](A& a, C c) { c.reply(a.config().product_name); }, pages},
      {"plugin:app|version", [](A& a, C c) { c.reply(a.config().version); }, pages},
      {"plugin:app|identifier", [](A& a, C c) { c.reply(a.config().identifier); }, pages},
      {"plugin:app|shell_version",
       [](A&, C c) {
         c.reply(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                             webkit_get_micro_version()));
       },
       pages},
      {"plugin:app|bundle_type", [](A&, C c) { c.reply(std::getenv("APPIMAGE") ? json("appimage") : json(nullptr)); },
       pages},
      {"plugin:app|register_listener", [](A&, C c) { c.reply(nullptr); }, pages},
      {"plugin:app|remove_listener", [](A&, C c) { c.reply(nullptr); }, pages},

      // events between windows
      {"plugin:event|emit", emit<false>, pages},
      {"plugin:event|emit_to", emit<true>, pages},
      {"plugin:event|listen", listen<true>, pages},
      {"plugin:event|unlisten", listen<false>, pages},

      // window queries
      {"plugin:window|get_all_windows", [](A& a, C c) { c.reply(a.labels()); }, pages},
      {"plugin:window|available_monitors",
       [](A&, C c) {
         json out = json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i)
           out.push_back(monitor_json(gdk_display_get_monitor(display(), i)));
         c.reply(out);
       },
       pages},
      {"plugin:window|primary_monitor",
       [](A&, C c) {
         GdkMonitor* m = gdk_display_get_primary_monitor(display());
         if (!m && gdk_display_get_n_monitors(display()) > 0) m = gdk_display_get_monitor(display(), 0);
         reply_monitor(c, m);
       },
       pages},
      {"plugin:window|monitor_from_point",
       [](A&, C c) {
         const json x = arg(c, "x"), y = arg(c, "y");
         reply_monitor(c, gdk_display_get_monitor_at_point(display(), x.is_number() ? x.get<int>() : 0,
                                                           y.is_number() ? y.get<int>() : 0));
       },
       pages},
      {"plugin:window|cursor_position",
       [](A&, C c) {
         gint x = 0, y = 0;
         gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display())), nullptr, &x, &y);
         c.reply({{"x", x}, {"y", y}});
       },
       pages},
      {"plugin:window|current_monitor",
       [](A& a, C c) {
         Window* w = target(a, c);
         if (!w) return c.reply_error("no such window");
         GdkWindow* g = gtk_widget_get_window(w->widget());
         reply_monitor(c, g ? gdk_display_get_monitor_at_window(display(), g) : nullptr);
       },
       pages},
      {"plugin:window|inner_position", query<[](Window& w) { return point(w.inner_position()); }>, pages},
      {"plugin:window|outer_position", query<[](Window& w) { return point(w.outer_position()); }>, pages},
      {"plugin:window|inner_size", query<[](Window& w) { return size(w.inner_size()); }>, pages},
      {"plugin:window|outer_size", query<[](Window& w) { return size(w.outer_size()); }>, pages},
      {"plugin:window|scale_factor", query<[](Window& w) { return json(w.scale_factor()); }>, pages},
      {"plugin:window|theme", query<[](Window& w) { return json(w.theme()); }>, pages},
      {"plugin:window|title", query<[](Window& w) { return json(w.title()); }>, pages},
      {"plugin:window|is_focused", query<[](Window& w) { return json(w.is_focused()); }>, pages},
      {"plugin:window|is_visible", query<[](Window& w) { return json(w.is_visible()); }>, pages},
      {"plugin:window|is_enabled", query<[](Window&) { return json(true); }>, pages},
      {"plugin:window|is_decorated", query<[](Window& w) { return json(w.is_decorated()); }>, pages},
      {"plugin:window|is_resizable", query<[](Window& w) { return json(w.is_resizable()); }>, pages},
      {"plugin:window|is_maximizable", query<[](Window& w) { return json(w.spec().maximizable); }>, pages},
      {"plugin:window|is_minimizable", query<[](Window& w) { return json(w.spec().minimizable); }>, pages},
      {"plugin:window|is_closable", query<[](Window& w) { return json(w.spec().closable); }>, pages},
      {"plugin:window|is_always_on_top", query<[](Window& w) { return json(w.spec().always_on_top); }>, pages},
      {"plugin:window|is_maximized", query<[](Window& w) { return json(w.is_maximized()); }>, pages},
      {"plugin:window|is_minimized", query<[](Window& w) { return json(w.is_minimized()); }>, pages},
      {"plugin:window|is_fullscreen", query<[](Window& w) { return json(w.is_fullscreen()); }>, pages},

      // window operations
      {"plugin:window|close", operate<[](Window& w, const json&) { w.close(); }>, pages},
      {"plugin:window|destroy", operate<[](Window& w, const json&) { w.destroy(); }>, pages},
      {"plugin:window|hide", operate<[](Window& w, const json&) { w.hide(); }>, pages},
      {"plugin:window|show", operate<[](Window& w, const json&) { w.show(); }>, pages},
      {"plugin:window|minimize", operate<[](Window& w, const json&) { w.minimize(); }>, pages},
      {"plugin:window|unminimize", operate<[](Window& w, const json&) { w.unminimize(); }>, pages},
      {"plugin:window|toggle_maximize", operate<[](Window& w, const json&) { w.toggle_maximize(); }>, pages},
      {"plugin:window|set_focus", operate<[](Window& w, const json&) { w.focus(); }>, pages},
      {"plugin:window|set_size",
       operate<[](Window& w, const json& v) { w.set_size({v.value("width", 0), v.value("height", 0)}); }>, pages},
      {"plugin:window|set_position",
       operate<[](Window& w, const json& v) { w.set_position({v.value("x", 0), v.value("y", 0)}); }>, pages},
      {"plugin:window|set_fullscreen", operate<[](Window& w, const json& v) { w.set_fullscreen(flag(v)); }>, pages},
      {"plugin:window|set_theme",
       operate<[](Window& w, const json& v) {
         w.set_theme(v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt);
       }>,
       pages},
      {"plugin:window|set_background_color", operate<set_background_color>, pages},
      {"plugin:window|set_decorations", operate<[](Window& w, const json& v) { w.set_decorations(flag(v)); }>, pages},
      {"plugin:window|set_title",
       operate<[](Window& w, const json& v) { w.set_title(v.is_string() ? v.get<std::string>() : ""); }>, pages},
      // No title-bar styles on this platform.
      {"plugin:window|set_title_bar_style", operate<[](Window&, const json&) {}>, pages},
      {"plugin:window|start_dragging", operate<[](Window& w, const json&) { w.start_dragging(); }>, pages},

      // web-view windows
      {"plugin:webview|create_webview_window", create_webview_window, pages},
      {"plugin:webview|get_all_webviews", [](A& a, C c) { c.reply(a.labels()); }, pages},
      {"plugin:webview|webview_position", query<[](Window& w) { return point(w.inner_position()); }>, pages},
      {"plugin:webview|webview_size", query<[](Window& w) { return size(w.inner_size()); }>, pages},

      // the file-open dialog, and no other
      {"plugin:dialog|open", dialog_open, pages},

      // the phone-host extension
      {"plugin:phone-host|status", extension, pages},
      {"plugin:phone-host|open_accessibility_settings", extension, pages},
      {"plugin:phone-host|enable_voice", extension, pages},
      {"plugin:phone-host|broadcast", extension, pages},
      {"plugin:phone-host|stop_broadcast", extension, pages},
      {"plugin:phone-host|set_broadcast_mic", extension, pages},
      {"plugin:phone-host|set_broadcast_speaker_muted", extension, pages},
      {"plugin:phone-host|keep_screen_on", extension, pages},
  };
  return table;
}

std::span<const ShellCommand> shell_commands() { return ShellCommands::rows(); }

const ShellCommand* find_shell_command(std::string_view name) {
  for (const auto& c : shell_commands())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace app::shell
