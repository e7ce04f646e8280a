// What the shell is started with: the program's identity, its page scheme and the windows to
// create. Fixed when the program is built; nothing is read from a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app::shell {

class AssetTable;

// The program's identifier in reverse-domain form. It names the session-bus name that keeps
// the program single, and the program's configuration, data and cache folders.
inline constexpr const char* identifier = "io.tessaline.Tessaline";

struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // a page path of the page scheme
  std::string title;
  int width = 800, height = 600;   // logical pixels
  std::optional<int> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool create = true;       // made when the shell starts (for the configured windows)
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  // Takes the focus when clicked although it is not focused when shown (`focus` false).
  bool focus_on_click = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;      // shown on every workspace of the desktop
  // Asks to be left out of screen captures; X11 has no such request, so it changes nothing here.
  bool content_protection = false;
  bool drop_files = true;   // dropped files reach the window-event handler with their paths
};

struct Config {
  std::string identifier = shell::identifier;
  std::string product_name = "Tessaline";
  std::string version;  // the program's version, for the pages' version query
  // The pages are served from "<scheme>://localhost/"; that origin alone may call commands.
  std::string scheme = "tessaline-app";
  std::vector<WindowSpec> windows;
  const AssetTable* assets = nullptr;
  // The updater's release server: the manifest's address, "{{target}}" and "{{arch}}" to be
  // filled in, and the minisign public key its packages are checked against (the key file's
  // text in Base64, 152 characters).
  std::string update_endpoint;
  std::string update_pubkey;
};

}  // namespace app::shell
