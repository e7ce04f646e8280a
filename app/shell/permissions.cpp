#include "app/shell/permissions.hpp"

#include <algorithm>
#include <iterator>

namespace app::shell {

namespace {

// The windows the grant covers.
constexpr std::string_view window_patterns[] = {
    "main",        "chat",      "glow-*", "history", "popup-*",  "privacy-*",
    "recording",   "recording-*", "recordings", "report", "settings", "teambook",
};

// Every shell and extension command granted to those windows. Start at login, deep links,
// link opening and updates are reached only through program commands, and the only dialog a
// page may open is the file-open dialog.
constexpr std::string_view granted[] = {
    // application information and listeners
    "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|shell_version",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    // events between windows
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // window queries
    "plugin:window|get_all_windows", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|primary_monitor", "plugin:window|monitor_from_point", "plugin:window|cursor_position",
    "plugin:window|inner_position", "plugin:window|outer_position", "plugin:window|inner_size",
    "plugin:window|outer_size", "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title",
    "plugin:window|is_focused", "plugin:window|is_visible", "plugin:window|is_enabled",
    "plugin:window|is_decorated", "plugin:window|is_resizable", "plugin:window|is_maximizable",
    "plugin:window|is_minimizable", "plugin:window|is_closable", "plugin:window|is_always_on_top",
    "plugin:window|is_maximized", "plugin:window|is_minimized", "plugin:window|is_fullscreen",
    // window operations
    "plugin:window|close", "plugin:window|destroy", "plugin:window|hide", "plugin:window|show",
    "plugin:window|minimize", "plugin:window|unminimize", "plugin:window|toggle_maximize",
    "plugin:window|set_focus", "plugin:window|set_size", "plugin:window|set_position",
    "plugin:window|set_fullscreen", "plugin:window|set_theme", "plugin:window|set_background_color",
    "plugin:window|set_decorations", "plugin:window|set_title", "plugin:window|set_title_bar_style",
    "plugin:window|start_dragging",
    // web-view windows
    "plugin:webview|create_webview_window", "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // the file-open dialog, and no other
    "plugin:dialog|open",
    // the phone-host extension
    "plugin:phone-host|status", "plugin:phone-host|open_accessibility_settings", "plugin:phone-host|enable_voice",
    "plugin:phone-host|broadcast", "plugin:phone-host|stop_broadcast", "plugin:phone-host|set_broadcast_mic",
    "plugin:phone-host|set_broadcast_speaker_muted", "plugin:phone-host|keep_screen_on",
};

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy glob with one backtracking point, enough for "*" anywhere.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Status check_permission(std::string_view command, std::string_view label, std::string_view origin,
                              std::string_view own_origin) {
  const auto refuse = [&] { return base::failf("Command {} not allowed by ACL", command); };
  if (origin != own_origin) return refuse();
  if (!command.starts_with("plugin:")) return {};
  if (std::find(std::begin(granted), std::end(granted), command) == std::end(granted)) return refuse();
  if (std::none_of(std::begin(window_patterns), std::end(window_patterns),
                   [&](std::string_view p) { return label_matches(p, label); }))
    return refuse();
  return {};
}

}  // namespace app::shell
