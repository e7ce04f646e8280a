// The program's command table, and the few commands of the program itself.
#include <algorithm>
#include <string_view>

#include <gtk/gtk.h>

#include "app/account/policy.hpp"
#include "app/account/sign_in.hpp"
#include "app/account/site.hpp"
#include "app/account/team.hpp"
#include "app/ai/commands.hpp"
#include "app/analysis/commands.hpp"
#include "app/program/commands_settings.hpp"
#include "app/program/dispatch.hpp"
#include "app/recording/commands.hpp"
#include "app/history/commands.hpp"
#include "app/host/host.hpp"
#include "app/host_windows/commands.hpp"
#include "app/links/links.hpp"
#include "app/shell/app.hpp"
#include "app/shortcut/commands.hpp"
#include "app/sound/commands.hpp"
#include "app/support/invite.hpp"
#include "app/tray/tray_commands.hpp"
#include "app/updater/updater.hpp"
#include "app/viewer/clip_commands.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/control_commands.hpp"
#include "app/viewer/errand_commands.hpp"
#include "app/viewer/presence.hpp"
#include "app/viewer/pump.hpp"
#include "app/viewer/recent_commands.hpp"
#include "app/viewer/save_commands.hpp"
#include "app/viewer/video_commands.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;

namespace {

// The picture of a "data:image/...;base64," URL, or null when it holds none GDK can read.
GdkPixbuf* pixbuf_of(const std::string& url) {
  const auto at = url.find(";base64,");
  if (!url.starts_with("data:image/") || at == std::string::npos) return nullptr;
  gsize size = 0;
  guchar* bytes = g_base64_decode(url.c_str() + at + 8, &size);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* out = nullptr;
  if (size > 0 && gdk_pixbuf_loader_write(loader, bytes, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out = GDK_PIXBUF(g_object_ref(p));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  g_free(bytes);
  return out;
}

// The main window's icon: a shown program's picture (a PNG data URL), or null for the program's own.
Answer set_app_icon(Args& a) {
  auto& app = a.handle();
  auto icon = a.optional<std::string>("icon");
  if (!icon) return base::fail(std::move(icon.error()));
  GdkPixbuf* picture = nullptr;
  if (*icon) {
    picture = pixbuf_of(**icon);
    if (!picture) return base::fail(base::Error("the icon is no readable image data URL"));
  }
  // GDK puts at most 262144 values of icons on an X window and drops a list that holds more
  // without a word, leaving the generic icon (a 512×512 picture alone is just over): the picture
  // goes on in a few sizes up to 256 pixels.
  GList* sizes = nullptr;
  if (picture) {
    const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
    for (int side : {256, 128, 64, 48, 32, 16}) {
      const double k = double(side) / std::max(w, h);
      sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(picture, std::max(1, int(w * k)), std::max(1, int(h * k)), GDK_INTERP_BILINEAR));
    }
    g_object_unref(picture);
  }
  if (auto* main = app.window("main")) gtk_window_set_icon_list(GTK_WINDOW(main->widget()), sizes);
  g_list_free_full(sizes, g_object_unref);
  return nullptr;
}

Answer quit_app(Args& a) {
  a.handle().exit(0);
  return nullptr;
}

// A development aid of other builds: never a device to connect to here.
Answer dev_autoconnect(Args&) { return nullptr; }

constexpr dispatch::Command program_rows[] = {
    dispatch::sync("set_app_icon", set_app_icon),
    dispatch::sync("quit_app", quit_app),
    dispatch::sync("dev_autoconnect", dev_autoconnect),
};

}  // namespace

const dispatch::Table& program_commands() {
  static const std::span<const dispatch::Command> groups[] = {
      program_rows,
      settings_commands(),
      tray_commands(),
      recent_commands(),
      history_commands(),
      connect_commands(),
      account_commands(),
      sign_in_commands(),
      ai_commands(),
      policy_commands(),
      site_commands(),
      chat_commands(),
      video_commands(),
      control_commands(),
      clip_commands(),
      sound_commands(),
      host_commands(),
      host_window_commands(),
      errand_commands(),
      presence_commands(),
      save_commands(),
      analysis_commands(),
      recording::recording_commands(),
      updater::update_commands(),
      links::link_commands(),
      shortcut::shortcut_commands(),
      support::support_commands(),
  };
  static const dispatch::Table table(groups);
  return table;
}

}  // namespace app
