// The program in the tray: its icon with a short menu whose texts the main page sends in the
// user's language, the window operations the tray, the menus and the rest of the program share
// (bringing the main window forward, hiding to the tray, asking to quit), whether the program
// was started hidden, and start at login.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/tray.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"

namespace app::shell {
class Application;
}

namespace app::tray {

using shell::Application;

// The texts of the tray menu.
struct MenuLabels {
  std::string show, quit, settings, history;
  std::optional<std::string> book, reports, invite;

  // ("settings", settings), ("history", history), then book, reports and invite where given.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> actions() const;

  bool operator==(const MenuLabels&) const = default;
};

// Reads labels as the main page sends them: an object with the keys "show", "quit",
// "settings", "history" (texts, required) and "book", "reports", "invite" (text or null,
// optional), unknown keys ignored; or an array of the seven in that order. The error is the
// reason alone ("missing field `history`").
[[nodiscard]] base::Result<MenuLabels> read_labels(const nlohmann::json& value);

// The labels used until the page sends its own.
[[nodiscard]] MenuLabels default_labels();

// The labels the page sent last, kept for a tray icon built later.
base::Guarded<std::optional<MenuLabels>>& stored_labels();

// The id of the tray icon, the same as the main window's label.
inline constexpr const char* icon_id = "main";

[[nodiscard]] base::Result<shell::Menu> menu(Application& app, const MenuLabels& labels);
// Builds the tray icon "main" with the stored labels.
[[nodiscard]] base::Status install(Application& app);
// Stores the labels and gives the tray icon, if there is one, a menu made of them.
[[nodiscard]] base::Status tray_labels(Application& app, MenuLabels labels);
[[nodiscard]] bool available(Application& app);
// Whether the tray icon exists and the desktop shows it (a desktop without a tray shows none).
[[nodiscard]] bool shown(Application& app);

// Unminimises, shows and focuses the main window. From any thread: off the main thread the
// request goes to the main loop and this returns at once.
void show_main(Application& app);
// Hides the main window and asks every other window to close.
void hide_main(Application& app);
// Brings the main window forward and asks its page to confirm quitting.
void ask_quit(Application& app);
// For the menu ids the main page acts on ("settings", "history", "book", "reports", "invite"):
// brings the main window forward, tells its page, and answers true. Any other id: false.
bool handle_action(Application& app, std::string_view id);

// Whether an argument of this process, its path included, is exactly "--hidden".
[[nodiscard]] bool started_hidden();
[[nodiscard]] bool started_hidden(std::span<const std::string> args);

// Start at login. A failed query reads as off; a failed change is logged and answers
// "autostart_failed".
[[nodiscard]] bool get_autostart(Application& app);
[[nodiscard]] base::Status set_autostart(Application& app, bool enabled);

// The program's link scheme registered with the desktop; a failure is logged, not fatal.
void register_scheme(Application& app);

}  // namespace app::tray
