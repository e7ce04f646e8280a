// Links of the scheme `tessaline` handed to the program: at its start and by later starts.
//
//   tessaline://connect/<device ID>   a device to connect to: kept until the main page takes it;
//   tessaline://app/<ID>/<program>    a program on a saved device (a desktop shortcut's link);
//   tessaline://invite/<code>         a support invitation: looked up and shown.
//
// The pending connect and program links wait in the application state, so a link that arrives
// before the pages have loaded is not lost; "deep-link" tells the pages to take them.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/program/dispatch.hpp"
#include "app/links/url.hpp"

namespace app::shell {
class Application;
}

namespace app {
struct AppState;
}

namespace app::links {

inline constexpr const char* deep_link_event = "deep-link";
// A program link taken this long after it arrived is stale.
inline constexpr std::chrono::seconds program_link_life{60};

// The invitation code of an invitation link, upper-cased; none for anything else.
[[nodiscard]] std::optional<std::string> invite_code(const Url& link);
// The nine digits of a connect link; none for anything else.
[[nodiscard]] std::optional<std::string> connect_id(const Url& link);

// One hand-over of links (the program's `run::Options::open_links`): at most one invitation is
// looked up, and one program link or, without one, one connect link is kept pending; the main
// window comes forward and "deep-link" is emitted for a kept link. Main thread.
void open_links(shell::Application& app, const std::vector<std::string>& urls);

// The pending connect link's digits, taken; none when there is none.
[[nodiscard]] std::optional<std::string> take_deep_link(AppState& state);
// The pending program link (device ID, program), taken; none when there is none or it is stale.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> take_program_link(AppState& state);

// "take_deep_link", "take_program_link".
[[nodiscard]] std::span<const dispatch::Command> link_commands();

}  // namespace app::links
