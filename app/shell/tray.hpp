// The shell's tray icons: an icon in the desktop's notification area with a menu, through the
// desktop's indicator library, which is loaded at run time (a desktop without one simply has no
// tray). Icons live in a registry of the application by id, where they can be looked up and given
// a new menu. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace app::shell {

class Application;

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // e.g. "<Control>q"
  bool separator = false;
};

// A menu as the program describes it; the icon turns it into the desktop's menu.
class Menu {
public:
  // Fails for an empty or repeated id and for an accelerator the toolkit cannot read.
  base::Status append(MenuItem item);
  void append_separator();
  [[nodiscard]] const std::vector<MenuItem>& items() const { return items_; }

private:
  std::vector<MenuItem> items_;
};

// The indicator libraries, tried in this order.
std::vector<std::string> default_indicator_libraries();
// The list a registry made from now on starts with (the default list until set; tests of
// desktops without an indicator library set names that do not exist).
void use_indicator_libraries(std::vector<std::string> names);

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::span<const std::uint8_t> png;  // the icon's picture
  // The icon's own handler of menu clicks; the application's `on_menu_event` is called after it.
  std::function<void(Application&, const std::string& id)> on_menu;
};

class TrayIcon {
public:
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  // The picture as a private file, for the indicator, which takes a path.
  [[nodiscard]] const std::string& icon_path() const { return icon_path_; }
  base::Status set_menu(const Menu& menu);
  // Whether the desktop can show the icon now: a panel serves the StatusNotifier protocol on the
  // session bus, or the X screen has a system tray (where the indicator falls back to). Asked
  // each time: a panel may come or go while the program runs. Main thread.
  [[nodiscard]] bool shown() const;

private:
  friend class TrayIcons;
  struct Api;
  TrayIcon(Application& app, const Api& api, std::string id) : app_(app), api_(api), id_(std::move(id)) {}

  Application& app_;
  const Api& api_;
  std::string id_;
  std::string icon_path_;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;  // the GtkMenu now shown, referenced
  std::function<void(Application&, const std::string&)> on_menu_;
};

class TrayIcons {
public:
  TrayIcons();
  ~TrayIcons();

  // Builds the icon and keeps it under its id. Fails when no indicator library loads, when the
  // picture is not a PNG the toolkit reads, or when the id is taken.
  base::Result<TrayIcon*> build(Application& app, TrayIconSpec spec);
  [[nodiscard]] TrayIcon* find(std::string_view id) const;

  // The library names tried by the next `build` (for tests of desktops without one).
  void set_libraries(std::vector<std::string> names) { libraries_ = std::move(names); }

private:
  base::Result<const TrayIcon::Api*> load();

  std::vector<std::string> libraries_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> icons_;
};

// The picture of the program's own tray icon (64x64 RGBA PNG).
std::span<const std::uint8_t> tray_picture();

// The application's registry, made on first use.
TrayIcons& tray_icons(Application& app);

}  // namespace app::shell
