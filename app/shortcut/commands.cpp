#include "app/shortcut/commands.hpp"

#include <exception>
#include <string>


#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/shortcut/store.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/base64.hpp"

namespace app::shortcut {

using dispatch::Answer;
using dispatch::Args;

std::optional<std::vector<std::uint8_t>> icon_bytes(std::string_view icon) {
  constexpr std::string_view marker = ";base64,";
  const auto at = icon.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return base::strict_base64(icon.substr(at + marker.size()));
}

namespace {

// The program's blocking pool; none before the state is registered.
asio::any_io_executor blocking_pool(const Args& a) {
  auto state = a.state();
  return state ? (*state)->blocking() : asio::any_io_executor();
}

base::Task<Answer> create_program_shortcut(Args a) {
  TL_CO_TAKE(id, a.get<std::string>("id"));
  TL_CO_TAKE(program, a.get<std::string>("program"));
  TL_CO_TAKE(label, a.get<std::string>("label"));
  TL_CO_TAKE(icon, a.optional<std::string>("icon"));
  TL_CO_TAKE(desktop, a.get<bool>("desktop"));
  TL_CO_TAKE(dock, a.get<bool>("dock"));
  Request request;
  if (icon) request.picture = icon_bytes(*icon);
  request.id = std::move(id);
  request.program = std::move(program);
  request.label = std::move(label);
  request.desktop = desktop;
  request.dock = dock;
  TL_CO_TAKE(places, places_for(a.handle().config_dir()));
  std::optional<base::Result<Shortcut>> made;
  std::string broke;
  try {
    auto work = base::on_blocking(blocking_pool(a), [places, request = std::move(request)] { return create(places, request); },
                                  "[shortcut] creation");
    made.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    broke = e.what();
  }
  if (!made) co_return base::fail(std::move(broke));
  if (!*made) {
    const std::string text = made->error().message();
    base::log::warn("[shortcut] {}", text);
    co_return base::fail(text);
  }
  base::log::info("[shortcut] made for {} ({} files)", (*made)->id, (*made)->files.size());
  co_return to_json(**made);
}

base::Task<Answer> remove_program_shortcut(Args a) {
  TL_CO_TAKE(id, a.get<std::string>("id"));
  TL_CO_TAKE(program, a.get<std::string>("program"));
  TL_CO_TAKE(places, places_for(a.handle().config_dir()));
  std::optional<bool> removed;
  std::string broke;
  try {
    auto work = base::on_blocking(blocking_pool(a), [places, id, program] { return remove(places, id, program); },
                                  "[shortcut] removal");
    removed = co_await std::move(work);
  } catch (const std::exception& e) {
    broke = e.what();
  }
  if (!removed) co_return base::fail(std::move(broke));
  co_return *removed;
}

Answer program_shortcuts(Args& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (auto places = places_for(a.handle().config_dir()))
    for (const auto& s : list(*places)) out.push_back(to_json(s));
  return out;
}

constexpr dispatch::Command rows[] = {
    dispatch::async("create_program_shortcut", create_program_shortcut),
    dispatch::async("remove_program_shortcut", remove_program_shortcut),
    dispatch::sync("program_shortcuts", program_shortcuts),
};

}  // namespace

std::span<const dispatch::Command> shortcut_commands() { return rows; }

}  // namespace app::shortcut
