// The phone-host extension as the desktop has it. The main window's pages, shared with the phone
// builds, call "plugin:phone-host|<command>" for a phone's broadcast, its microphone and speaker,
// a screen kept on and the accessibility settings; on the desktop each of the eight commands
// gives its fixed answer, so every phone path of the pages stays hidden.
#pragma once

#include "base/asio.hpp"

namespace app::shell {
class Application;
class Call;
}  // namespace app::shell

namespace app::phone_host {

// Answers one call of the extension (its command after "plugin:phone-host|"): the answer, the
// argument reader's error or "unsupported"; a name that is not one of the eight is answered as an
// unknown command.
void handle(shell::Application& app, const shell::Call& call);

// Adds the extension to `app`; its commands are answered on `runtime`.
void init(shell::Application& app, asio::any_io_executor runtime);

}  // namespace app::phone_host
