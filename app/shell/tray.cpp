#include "app/shell/tray.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtk/gtk.h>

#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"

namespace app::shell {

namespace {

// What we call of the indicator library, declared here: the library is loaded at run time and
// its headers are not needed to build the program.
using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* self, int status);
using IndicatorSetMenu = void (*)(void* self, GtkMenu* menu);
using IndicatorSetTitle = void (*)(void* self, const char* title);
constexpr int category_application_status = 0;
constexpr int status_active = 1;

template <typename F>
F symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

// Whether a StatusNotifierWatcher (a panel's side of the indicators' protocol) holds its name on
// the session bus. The bus itself answers: the watcher may live in this very process.
bool watcher_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

}  // namespace

namespace detail {
// In system_tray.cpp.
bool x_system_tray_running();
}  // namespace detail

struct TrayIcon::Api {
  void* library = nullptr;
  std::string name;
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetTitle set_title = nullptr;
};

std::vector<std::string> default_indicator_libraries() {
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
          "libappindicator3.so"};
}

namespace {

std::mutex libraries_mutex;
std::vector<std::string>& chosen_libraries() {
  static std::vector<std::string> names = default_indicator_libraries();
  return names;
}

}  // namespace

void use_indicator_libraries(std::vector<std::string> names) {
  std::lock_guard lock(libraries_mutex);
  chosen_libraries() = std::move(names);
}

// ---- menus ----

base::Status Menu::append(MenuItem item) {
  if (item.separator) {
    append_separator();
    return {};
  }
  if (item.id.empty()) return base::fail("a menu item needs an id");
  for (const auto& i : items_)
    if (i.id == item.id) return base::failf("a menu item with the id {} exists already", item.id);
  if (item.accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
    if (key == 0) return base::failf("the accelerator {} of menu item {} cannot be read", *item.accelerator, item.id);
  }
  items_.push_back(std::move(item));
  return {};
}

void Menu::append_separator() {
  MenuItem sep;
  sep.separator = true;
  items_.push_back(std::move(sep));
}

namespace {

struct Click {
  TrayIcon* icon;
  Application* app;
  std::string id;
};

}  // namespace

// ---- icons ----

TrayIcon::~TrayIcon() {
  if (menu_) g_object_unref(menu_);
  if (indicator_) g_object_unref(indicator_);
}

bool TrayIcon::shown() const { return watcher_running() || detail::x_system_tray_running(); }

base::Status TrayIcon::set_menu(const Menu& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  g_object_ref_sink(gtk_menu);
  GtkAccelGroup* accels = nullptr;
  for (const auto& item : menu.items()) {
    if (item.separator) {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_widget_show(sep);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), sep);
      continue;
    }
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.accelerator) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
      if (!accels) {
        accels = gtk_accel_group_new();
        gtk_menu_set_accel_group(GTK_MENU(gtk_menu), accels);
        g_object_unref(accels);
      }
      gtk_widget_add_accelerator(w, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          // Copied: a handler may replace this very menu.
          const Click click = *static_cast<Click*>(p);
          if (click.icon->on_menu_) click.icon->on_menu_(*click.app, click.id);
          if (click.app->on_menu_event) click.app->on_menu_event(click.id);
        }),
        new Click{this, &app_, item.id}, [](gpointer p, GClosure*) { delete static_cast<Click*>(p); }, GConnectFlags{});
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
  }
  api_.set_menu(indicator_, GTK_MENU(gtk_menu));
  if (menu_) g_object_unref(menu_);
  menu_ = gtk_menu;
  return {};
}

// ---- the registry ----

TrayIcons::TrayIcons() {
  std::lock_guard lock(libraries_mutex);
  libraries_ = chosen_libraries();
}

TrayIcons::~TrayIcons() = default;

base::Result<const TrayIcon::Api*> TrayIcons::load() {
  // A library once loaded stays: the toolkit types it registers cannot be unloaded.
  static std::map<std::string, TrayIcon::Api> loaded;
  std::string tried;
  for (const auto& name : libraries_) {
    if (auto it = loaded.find(name); it != loaded.end()) return &it->second;
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      tried += (tried.empty() ? "" : ", ") + name;
      continue;
    }
    TrayIcon::Api api{lib,
                      name,
                      symbol<IndicatorNew>(lib, "app_indicator_new"),
                      symbol<IndicatorSetStatus>(lib, "app_indicator_set_status"),
                      symbol<IndicatorSetMenu>(lib, "app_indicator_set_menu"),
                      symbol<IndicatorSetTitle>(lib, "app_indicator_set_title")};
    if (!api.create || !api.set_status || !api.set_menu || !api.set_title) {
      tried += (tried.empty() ? "" : ", ") + name + " (incomplete)";
      continue;
    }
    base::log::info("[tray] indicator library {}", name);
    return &loaded.emplace(name, std::move(api)).first->second;
  }
  return base::failf("no indicator library could be loaded (tried {})", tried.empty() ? "none" : tried);
}

base::Result<TrayIcon*> TrayIcons::build(Application& app, TrayIconSpec spec) {
  if (spec.id.empty()) return base::fail("a tray icon needs an id");
  if (icons_.contains(spec.id)) return base::failf("a tray icon with the id {} exists already", spec.id);
  auto api = load();
  if (!api) return base::fail(std::move(api.error()));

  // The picture must be one the toolkit reads, as an RGBA image.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  bool decoded = loader && gdk_pixbuf_loader_write(loader, spec.png.data(), spec.png.size(), &err) &&
                 gdk_pixbuf_loader_close(loader, &err);
  if (decoded) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    decoded = pixbuf && gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4;
  }
  std::string why = err ? err->message : "not an RGBA picture";
  if (err) g_error_free(err);
  if (loader) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (!decoded) return base::failf("the tray icon's picture: {}", why);

  // The indicator takes a path: the picture goes into a private file of this run.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path dir = runtime && *runtime ? std::filesystem::path(runtime) / app.config().identifier
                                                        : app.cache_dir() / "tray";
  const auto path = dir / ("tray-" + spec.id + ".png");
  if (auto st = base::private_file::write(path, spec.png); !st)
    return base::fail(std::move(st.error()).context("the tray icon's picture file"));

  auto icon = std::unique_ptr<TrayIcon>(new TrayIcon(app, **api, spec.id));
  icon->icon_path_ = path.string();
  icon->on_menu_ = std::move(spec.on_menu);
  icon->indicator_ = (*api)->create(spec.id.c_str(), icon->icon_path_.c_str(), category_application_status);
  if (!icon->indicator_) return base::fail("the indicator library made no icon");
  (*api)->set_title(icon->indicator_, spec.tooltip.c_str());
  // The menu opens on a left click as well: the indicator offers its menu for every click.
  if (auto st = icon->set_menu(spec.menu); !st) return base::fail(std::move(st.error()));
  (*api)->set_status(icon->indicator_, status_active);
  TrayIcon* p = icon.get();
  icons_.emplace(spec.id, std::move(icon));
  return p;
}

TrayIcon* TrayIcons::find(std::string_view id) const {
  const auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second.get();
}

TrayIcons& tray_icons(Application& app) {
  if (!app.tray_icons) app.tray_icons = std::make_shared<TrayIcons>();
  return *app.tray_icons;
}

}  // namespace app::shell
