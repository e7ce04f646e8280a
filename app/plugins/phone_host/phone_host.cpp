#include "app/plugins/phone_host/phone_host.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/call.hpp"
#include "core/services/desktop/phone_screen.hpp"

namespace app::phone_host {

namespace {

constexpr std::string_view prefix = "plugin:phone-host|";

// Answers with the argument reader's error when `key` holds no boolean; true when it does.
bool has_flag(shell::Application& app, const shell::Call& call, std::string_view key) {
  const dispatch::Args args(app, call);
  auto flag = args.get<bool>(key);
  if (!flag) call.reply_error(flag.error().message());
  return flag.has_value();
}

}  // namespace

void handle(shell::Application& app, const shell::Call& call) {
  const std::string_view command = call.command();
  const std::string_view name = command.starts_with(prefix) ? command.substr(prefix.size()) : std::string_view();
  if (name == "status") {
    const bool can_share = core::phone_screen::can_share();
    const auto gestures = core::phone_screen::gestures();
    const bool can_control = gestures && gestures->can_control();
    nlohmann::ordered_json status;
    status["platform"] = "";
    status["canShare"] = can_share;
    status["canControl"] = can_control;
    call.reply_ordered(status);
  } else if (name == "broadcast") {
    call.reply(nullptr);
  } else if (name == "enable_voice") {
    call.reply(false);
  } else if (name == "keep_screen_on") {
    if (has_flag(app, call, "on")) call.reply(nullptr);
  } else if (name == "set_broadcast_mic") {
    if (has_flag(app, call, "on")) call.reply_error("unsupported");
  } else if (name == "set_broadcast_speaker_muted") {
    if (has_flag(app, call, "muted")) call.reply_error("unsupported");
  } else if (name == "stop_broadcast" || name == "open_accessibility_settings") {
    call.reply_error("unsupported");
  } else {
    call.reply_error(fmt::format("Command {} not found", command));
  }
}

void init(shell::Application& app, asio::any_io_executor runtime) {
  app.add_plugin("phone-host", [&app, runtime](shell::Call call) {
    asio::post(runtime, [&app, call = std::move(call)] { handle(app, call); });
  });
}

}  // namespace app::phone_host
