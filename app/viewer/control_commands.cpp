#include "app/viewer/control_commands.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/viewer/clip_commands.hpp"
#include "base/log.hpp"
#include "core/net/wol.hpp"
#include "proto/session.hpp"
#include "proto/session_json.hpp"

namespace app {

using core::viewer::ViewerHandle;
using dispatch::Answer;
using dispatch::Args;
using proto::ViewerMsg;

namespace {

constexpr std::string_view control_space = " \t\n\v\f\r";

std::string_view control_trim(std::string_view s) {
  const auto first = s.find_first_not_of(control_space);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(control_space);
  return s.substr(first, last - first + 1);
}

// An unsigned 32-bit decimal number: one optional leading '+', then digits only.
std::optional<std::uint32_t> control_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return std::uint32_t(v);
}

// The target's lines: "\r\n" and "\n" end a line, each is trimmed, empty ones are left out.
std::vector<std::string> control_lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto end = s.find('\n');
    auto line = control_trim(s.substr(0, end));
    if (!line.empty()) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

// Hands `m` to the running session, if any.
Answer viewer_input(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(event, a.read<proto::InputEvent>("event", false, proto::json_form::read_input_event));
  (*state.session_counts.lock())->inputs.fetch_add(1, std::memory_order_relaxed);
  send_to_viewer(state, ViewerMsg{ViewerMsg::Input{std::move(event)}});
  return nullptr;
}

// A command whose message has no arguments.
template <typename M>
Answer control_bare_message(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  send_to_viewer(state, ViewerMsg{M{}});
  return nullptr;
}

template <typename M>
Answer control_id_message(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(id, a.get<std::uint32_t>("id"));
  send_to_viewer(state, ViewerMsg{M{id}});
  return nullptr;
}

Answer viewer_app_only(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(on, a.get<bool>("on"));
  send_to_viewer(state, ViewerMsg{ViewerMsg::AppOnly{on}});
  return nullptr;
}

Answer viewer_manage(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  TL_TAKE(id, a.get<std::uint32_t>("id"));
  TL_TAKE(action, a.get<std::string>("action"));
  TL_TAKE(target, a.optional<std::string>("target"));
  TL_TAKE(args, a.optional<std::string>("args"));
  TL_TAKE(made, manage_action(action, target, args));
  send_to_viewer(state, ViewerMsg{ViewerMsg::Manage{id, std::move(made)}});
  return nullptr;
}

Answer viewer_note(Args& a) {
  TL_TAKE(kind, a.get<std::string>("kind"));
  TL_TAKE(value, a.get<std::uint32_t>("value"));
  std::string clean;
  for (const char c : kind) {
    if (clean.size() == 80) break;
    if (c >= 0x20 && c <= 0x7E) clean.push_back(c);
  }
  base::log::warn("[viewer] webview: {} ({})", clean, value);
  return nullptr;
}

constexpr dispatch::Command control_rows[] = {
    dispatch::sync("viewer_input", viewer_input),
    dispatch::sync("viewer_ctrl_alt_del", control_bare_message<ViewerMsg::CtrlAltDel>),
    dispatch::sync("viewer_list_windows", control_bare_message<ViewerMsg::ListWindows>),
    dispatch::sync("viewer_show_window", control_id_message<ViewerMsg::ShowWindow>),
    dispatch::sync("viewer_list_apps", control_bare_message<ViewerMsg::ListApps>),
    dispatch::sync("viewer_open_app", control_id_message<ViewerMsg::OpenApp>),
    dispatch::sync("viewer_app_only", viewer_app_only),
    dispatch::sync("viewer_quit_shown", control_bare_message<ViewerMsg::QuitShown>),
    dispatch::sync("viewer_watch_text_focus", control_bare_message<ViewerMsg::WatchTextFocus>),
    dispatch::sync("viewer_manage", viewer_manage),
    dispatch::sync("viewer_note", viewer_note),
};

}  // namespace

base::Result<proto::ManageAction> manage_action(std::string_view action, const std::optional<std::string>& target,
                                                const std::optional<std::string>& args) {
  if (action == "restart") return proto::ManageAction{proto::manage_action::Restart{}};
  if (action == "processes") {
    if (!target) return proto::ManageAction{proto::manage_action::Processes{}};
    auto pid = control_u32(*target);
    if (!pid) return base::fail("bad_target");
    return proto::ManageAction{proto::manage_action::Kill{*pid}};
  }
  if (action == "programs") {
    if (!target) return proto::ManageAction{proto::manage_action::Programs{}};
    return proto::ManageAction{proto::manage_action::Uninstall{*target}};
  }
  if (action == "drivers") {
    if (!target) return proto::ManageAction{proto::manage_action::Drivers{}};
    return proto::ManageAction{proto::manage_action::RemoveDriver{*target}};
  }
  if (action == "upgrades") {
    if (!target) return proto::ManageAction{proto::manage_action::Upgrades{}};
    return proto::ManageAction{proto::manage_action::Upgrade{control_lines(*target)}};
  }
  if (action == "install") {
    if (!target) return proto::ManageAction{proto::manage_action::Installers{}};
    return proto::ManageAction{proto::manage_action::RunInstaller{*target, args.value_or(std::string())}};
  }
  if (action == "privacy") {
    if (target == "on") return proto::ManageAction{proto::manage_action::Privacy{true}};
    if (target == "off") return proto::ManageAction{proto::manage_action::Privacy{false}};
    return base::fail("unknown_action");
  }
  if (action == "wake") {
    if (!target) return base::fail("unknown_action");
    auto mac = core::wol::parse_mac(*target);
    if (!mac) return base::fail("bad_target");
    return proto::ManageAction{proto::manage_action::Wake{*mac}};
  }
  return base::fail("unknown_action");
}

std::span<const dispatch::Command> control_commands() { return control_rows; }

}  // namespace app
