// The program's command table, and the few commands of the program itself.
#include <string_view>

#include "app/account/team.hpp"
#include "app/program/commands_settings.hpp"
#include "app/program/dispatch.hpp"
#include "app/host/host.hpp"
#include "app/host_windows/commands.hpp"
#include "app/shell/app.hpp"
#include "app/sound/commands.hpp"
#include "app/tray/tray_commands.hpp"
#include "app/updater/updater.hpp"
#include "app/viewer/clip_commands.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/control_commands.hpp"
#include "app/viewer/errand_commands.hpp"
#include "app/viewer/presence.hpp"
#include "app/viewer/pump.hpp"
#include "app/viewer/recent_commands.hpp"
#include "app/viewer/save_commands.hpp"
#include "app/viewer/video_commands.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;

namespace {

// The program's icon for docks; there is none on this desktop, so nothing changes.
Answer set_app_icon(Args& a) {
  (void)a.handle();
  auto icon = a.optional<std::string>("icon");
  if (!icon) return base::fail(std::move(icon.error()));
  return nullptr;
}

Answer quit_app(Args& a) {
  a.handle().exit(0);
  return nullptr;
}

// A development aid of other builds: never a device to connect to here.
Answer dev_autoconnect(Args&) { return nullptr; }

constexpr dispatch::Command program_rows[] = {
    dispatch::sync("set_app_icon", set_app_icon),
    dispatch::sync("quit_app", quit_app),
    dispatch::sync("dev_autoconnect", dev_autoconnect),
};

}  // namespace

const dispatch::Table& program_commands() {
  static const std::span<const dispatch::Command> groups[] = {
      program_rows,
      settings_commands(),
      tray_commands(),
      recent_commands(),
      connect_commands(),
      account_commands(),
      chat_commands(),
      video_commands(),
      control_commands(),
      clip_commands(),
      sound_commands(),
      host_commands(),
      host_window_commands(),
      errand_commands(),
      presence_commands(),
      save_commands(),
      updater::update_commands(),
  };
  static const dispatch::Table table(groups);
  return table;
}

}  // namespace app
