// Whether the X screen has a system tray (the embedding kind that panels without the
// StatusNotifier protocol serve). Apart from the rest of the tray layer: the X headers define
// macros (Status, Bool, None) that clash with the program's names.
#include <gdk/gdkx.h>

#include <string>

namespace app::shell::detail {

bool x_system_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

}  // namespace app::shell::detail
