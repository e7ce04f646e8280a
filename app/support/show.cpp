#include "app/support/show.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/shell/window.hpp"
#include "app/support/lookup.hpp"
#include "app/tray/tray.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace app::support {

namespace {

constexpr const char* program_title = "Tessaline";

// Puts a code taken out for a claim back, unless another one is pending by now.
void put_back(AppState& state, std::string code) {
  auto slot = state.invite.lock();
  if (!*slot) *slot = std::move(code);
}

}  // namespace

LinkDesk program_desk(asio::any_io_executor executor) {
  LinkDesk d;
  d.show_main = [](shell::Application& app) { tray::show_main(app); };
  d.set_title = [](shell::Application& app, const std::string& title) {
    shell::Application::run_on_main([&app, title] {
      if (auto* main = app.window("main")) main->set_title(title);
    });
  };
  d.executor = std::move(executor);
  return d;
}

const LinkDesk& desk_of(const AppState& state) {
  static const LinkDesk without_executor = program_desk({});
  return state.link_desk ? *state.link_desk : without_executor;
}

void show_support(shell::Application& app, std::optional<SupportView> view) {
  const auto state = state_of(app);
  if (!state) return;
  const std::string title = view && view->brand ? view->brand->name : std::string(program_title);
  const auto payload = nlohmann::json(to_json(view));
  *state->support.lock() = std::move(view);
  if (const auto& desk = desk_of(*state); desk.set_title) desk.set_title(app, title);
  app.emit(brand_event, payload);
}

base::Task<bool> claim_invite(AppState& state, std::uint64_t id) {
  bool agreed = false;
  {
    auto view = state.support.lock();
    if (*view && !(*view)->agreed) co_return false;  // the terms are still open
    agreed = *view && (*view)->brand && !(*view)->brand->agreement.empty();
  }
  std::optional<std::string> code = std::exchange(*state.invite.lock(), std::nullopt);
  if (!code) co_return false;

  nlohmann::ordered_json body;
  body["agreed"] = agreed;
  body["peer"] = std::to_string(id);
  auto client = account::Client::create(co_await asio::this_coro::executor);
  if (!client) {
    base::log::warn("[link] invite not reached: {}", client.error());
    put_back(state, std::move(*code));
    co_return false;
  }
  account::RawRequest request;
  request.url = fmt::format("{}/v1/invite/{}/claim", (*client)->settings().origin, *code);
  request.timeout = claim_timeout;
  request.json_body = body.dump();
  auto sent = (*client)->get(std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) {
    base::log::warn("[link] invite not reached: {}", answer.error());
    put_back(state, std::move(*code));
    co_return false;
  }
  const long status = answer->status;
  if (status >= 200 && status <= 299) {
    base::log::info("[link] invite told our ID");
    co_return true;
  }
  if (status == 429 || (status >= 500 && status <= 599)) {
    base::log::warn("[link] invite not taken now: {}", status_text(status));
    put_back(state, std::move(*code));
    co_return false;
  }
  base::log::warn("[link] invite refused: {}", status_text(status));
  co_return false;
}

void mark_delivered(shell::Application& app) {
  const auto state = state_of(app);
  if (!state) return;
  std::optional<SupportView> copy;
  {
    auto view = state->support.lock();
    if (!*view) return;
    (*view)->delivered = true;
    copy = **view;
  }
  app.emit(brand_event, nlohmann::json(to_json(*copy)));
}

}  // namespace app::support
