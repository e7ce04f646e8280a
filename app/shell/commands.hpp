// The shell's own commands and those of its extensions ("plugin:<group>|<command>"): one row
// each, with its handler and its grant, the windows whose pages may call it. The permission
// check (permissions.hpp) reads the grant from the row; a command without a row is refused.
#pragma once

#include <span>
#include <string_view>

#include "app/shell/call.hpp"

namespace app::shell {

class Application;

// Label patterns of the windows a command is granted to; "*" stands for any run of characters.
using Grant = std::span<const std::string_view>;

struct ShellCommand {
  std::string_view name;
  // Runs on the main thread; answers the call now or later.
  void (*handler)(Application& app, const Call& call);
  Grant grant;
};

// Every row, and the row of exactly `name` (none for any other name).
[[nodiscard]] std::span<const ShellCommand> shell_commands();
[[nodiscard]] const ShellCommand* find_shell_command(std::string_view name);

}  // namespace app::shell
