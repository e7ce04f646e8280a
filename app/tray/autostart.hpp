// The program's desktop entries: the one that starts it at login and the one that makes it the
// handler of "tessaline:" links. Both run the program by its path ($APPIMAGE when it runs as an
// AppImage), which the program does not choose, so the path is quoted as desktop entries
// require. Both are written whole and private.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace app::shell {
class Application;
}

namespace app::autostart {

// Runs a program with its arguments (no shell) and waits for it; fails unless it exits with 0.
using Runner = std::function<base::Status(const std::vector<std::string>& argv)>;
base::Status run_command(const std::vector<std::string>& argv);

// The link scheme the program handles.
inline constexpr std::string_view scheme = "tessaline";

struct Entries {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME (or ~/.config)
  std::filesystem::path data_home;    // $XDG_DATA_HOME (or ~/.local/share)
  std::string identifier;             // names both entry files
  std::string name;                   // the entries' Name
  std::string program;                // the path the entries run
  std::vector<std::string> launch_args{"--hidden"};  // after the program, at login

  // From the application's folders and the running program ($APPIMAGE, else this executable).
  static Entries of(const shell::Application& app);

  [[nodiscard]] std::filesystem::path autostart_file() const;
  [[nodiscard]] std::filesystem::path handler_file() const;
  // The desktop entry an installation puts beside the program: for <prefix>/bin/tessaline,
  // <prefix>/share/applications/<identifier>.desktop. Where it exists the program runs from an
  // installed prefix, and that entry already handles the link scheme.
  [[nodiscard]] std::filesystem::path installed_entry() const;
  [[nodiscard]] bool installed() const;
};

// One argument of an Exec line: quoted, with `"`, `` ` ``, `$` and `\` escaped inside the quotes
// and `%` doubled, then escaped as a desktop entry string value (so `\` ends up as four).
std::string exec_argument(std::string_view arg);

// Start at login: whether its entry exists, adding it, removing it (a missing entry is fine).
[[nodiscard]] bool is_enabled(const Entries& e);
[[nodiscard]] base::Status enable(const Entries& e);
[[nodiscard]] base::Status disable(const Entries& e);

// Writes the link handler entry and makes it the desktop's default for the scheme through
// `xdg-mime default` (run by `run`). An installed program writes and runs nothing: the
// installation's entry handles the scheme, and one of the same name in the user's folder would
// hide it from the menu.
[[nodiscard]] base::Status register_scheme(const Entries& e, const Runner& run = run_command);

}  // namespace app::autostart
