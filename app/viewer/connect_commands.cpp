#include "app/viewer/connect_commands.hpp"

#include "app/app_state.hpp"
#include "app/viewer/cooldown.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;

namespace {

Answer viewer_cooldown(Args& a) {
  auto state = a.state();
  if (!state) return base::fail(std::move(state.error()));
  const auto now = (*state)->clock->now();
  return (*state)->cooldown.lock()->seconds_left(now);
}

constexpr dispatch::Command connect_rows[] = {
    dispatch::sync("viewer_cooldown", viewer_cooldown),
};

}  // namespace

std::span<const dispatch::Command> connect_commands() { return connect_rows; }

}  // namespace app
