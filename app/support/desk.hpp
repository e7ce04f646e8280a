// Where links and invitations show: the main window brought forward, its title, and the
// executor of the invitation lookups. The program's set-up sets `AppState::link_desk` to its own
// (the tray's `show_main`, the title of the window "main", its runtime); tests set one that notes
// what it was asked.
#pragma once

#include <functional>
#include <string>

#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app::support {

struct LinkDesk {
  std::function<void(shell::Application&)> show_main;
  std::function<void(shell::Application&, const std::string& title)> set_title;
  asio::any_io_executor executor;
};

}  // namespace app::support
