// Handing a link or a file to the desktop: the default handler, and the file manager's view of
// a file.
#include <gio/gio.h>

#include "app/shell/app.hpp"

namespace app::shell {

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

}  // namespace app::shell
