#include "app/links/links.hpp"

#include <utility>

#include "app/program/app_state.hpp"
#include "app/links/shortcut_link.hpp"
#include "app/shell/app.hpp"
#include "app/support/invite.hpp"
#include "app/support/show.hpp"
#include "base/log.hpp"

namespace app::links {

namespace {

using dispatch::Answer;
using dispatch::Args;

constexpr std::string_view our_scheme = "tessaline";

// The path without its leading and trailing "/".
std::string_view inner_path(const Url& link) {
  std::string_view p = link.path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

bool ours(const Url& link, std::string_view host) { return link.scheme == our_scheme && link.host == host; }

void show_main(shell::Application& app, const AppState& state) {
  if (const auto& desk = support::desk_of(state); desk.show_main) desk.show_main(app);
}

Answer take_deep_link_command(Args& a) {
  TL_TAKE(state, a.state());
  const auto id = take_deep_link(*state);
  return id ? Answer(*id) : Answer(nullptr);
}

Answer take_program_link_command(Args& a) {
  TL_TAKE(state, a.state());
  const auto link = take_program_link(*state);
  if (!link) return nullptr;
  return nlohmann::ordered_json::array({link->first, link->second});
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("take_deep_link", take_deep_link_command),
    dispatch::sync("take_program_link", take_program_link_command),
};

}  // namespace

std::optional<std::string> invite_code(const Url& link) {
  if (!ours(link, "invite")) return std::nullopt;
  return support::code_of(inner_path(link), support::invite_code_length);
}

std::optional<std::string> connect_id(const Url& link) {
  if (!ours(link, "connect")) return std::nullopt;
  std::string digits;
  for (char c : inner_path(link)) {
    if (c == '-') continue;
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  if (digits.size() != 9) return std::nullopt;
  return digits;
}

void open_links(shell::Application& app, const std::vector<std::string>& urls) {
  const auto state = state_of(app);
  if (!state) return;
  std::vector<Url> parsed;
  for (const auto& u : urls)
    if (auto link = parse_url(u)) parsed.push_back(std::move(*link));

  std::optional<std::string> code, connect;
  std::optional<std::pair<std::string, std::string>> program;
  for (const auto& link : parsed) {
    if (!code) code = invite_code(link);
    if (!connect) connect = connect_id(link);
    if (!program) program = shortcut::parse(link);
  }

  if (code) {
    base::log::info("[link] support invite");
    show_main(app, *state);
    const auto& desk = support::desk_of(*state);
    if (desk.executor) {
      (void)state->background.spawn(desk.executor, support::open_invite(app, std::move(*code)), "support invitation");
    } else {
      base::log::warn("[link] invite not looked up: the program's link desk is not set");
    }
  }
  if (program) {
    base::log::info("[link] program shortcut for {}", program->first);
    const auto now = state->clock->now();
    *state->program_link.lock() = ProgramLink{std::move(program->first), std::move(program->second), now};
    show_main(app, *state);
    app.emit(deep_link_event);
    return;
  }
  if (connect) {
    base::log::info("[link] connect link for {}", *connect);
    *state->deep_link.lock() = std::move(*connect);
    show_main(app, *state);
    app.emit(deep_link_event);
  }
}

std::optional<std::string> take_deep_link(AppState& state) {
  auto id = std::exchange(*state.deep_link.lock(), std::nullopt);
  if (id) base::log::info("[link] {} filled in", *id);
  return id;
}

std::optional<std::pair<std::string, std::string>> take_program_link(AppState& state) {
  auto link = std::exchange(*state.program_link.lock(), std::nullopt);
  if (!link) return std::nullopt;
  // A time stored later than now counts as fresh.
  const auto now = state.clock->now();
  if (now > link->at && now - link->at >= program_link_life) return std::nullopt;
  return std::pair(std::move(link->id), std::move(link->program));
}

std::span<const dispatch::Command> link_commands() { return rows; }

}  // namespace app::links
