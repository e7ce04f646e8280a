#include "app/tray/tray_commands.hpp"

namespace app {

namespace {

using dispatch::Answer;
using dispatch::Args;

Answer tray_labels(Args& a) {
  auto labels = a.get<tray::MenuLabels>("labels");
  if (!labels) return base::fail(std::move(labels.error()));
  if (auto st = tray::tray_labels(a.handle(), std::move(*labels)); !st) return base::fail(std::move(st.error()));
  return nlohmann::json(nullptr);
}

Answer get_autostart(Args& a) { return nlohmann::json(tray::get_autostart(a.handle())); }

Answer set_autostart(Args& a) {
  auto enabled = a.get<bool>("enabled");
  if (!enabled) return base::fail(std::move(enabled.error()));
  if (auto st = tray::set_autostart(a.handle(), *enabled); !st) return base::fail(std::move(st.error()));
  return nlohmann::json(nullptr);
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("tray_labels", tray_labels),
    dispatch::sync("get_autostart", get_autostart),
    dispatch::sync("set_autostart", set_autostart),
};

}  // namespace

std::span<const dispatch::Command> tray_commands() { return rows; }

}  // namespace app
