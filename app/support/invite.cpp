#include "app/support/invite.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/program/commands_settings.hpp"
#include "app/host/host.hpp"
#include "app/host/status.hpp"
#include "app/shell/app.hpp"
#include "app/support/lookup.hpp"
#include "app/support/show.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"

namespace app::support {

using dispatch::Answer;
using dispatch::Args;

base::Task<> open_invite(shell::Application& app, std::string code) {
  const auto state = state_of(app);
  if (!state) co_return;
  const auto generation = state->invite_generation.fetch_add(1) + 1;
  auto lookup = look_up(code);
  auto found = co_await std::move(lookup);
  if (!found) {
    base::log::warn("[link] invite: {}", found.error());
    co_return;
  }
  if (!*found) {
    base::log::info("[link] invite used or run out");
    co_return;
  }
  if (state->invite_generation.load() != generation) co_return;  // a newer invitation is on its way
  SupportView view = std::move(**found);
  const bool agreed = view.agreed;
  *state->invite.lock() = std::move(code);
  show_support(app, std::move(view));
  if (agreed) {
    auto delivery = deliver_invite(app);
    co_await std::move(delivery);
  }
}

base::Task<> deliver_invite(shell::Application& app) {
  const auto state = state_of(app);
  if (!state) co_return;
  const bool was_on = state->settings.with([](Settings& s) { return std::exchange(s.accept_incoming, true); });
  if (!was_on) {
    base::log::info("[link] invite turned incoming connections on");
    if (auto saved = save_settings(*state); !saved) base::log::warn("[link] settings: {}", saved.error());
    try {
      auto started = base::on_blocking(state->blocking(), [&app, state] { start_host(app, *state); }, "starting the host for an invite");
      co_await std::move(started);
    } catch (const std::exception&) {
      // Logged by the blocking pool; the next online report claims.
    }
    co_return;
  }
  const auto id = online_id(*state);
  if (!id) co_return;
  auto claim = claim_invite(*state, *id);
  if (co_await std::move(claim)) mark_delivered(app);
}

namespace {

Answer support_info(Args& a) {
  TL_TAKE(state, a.state());
  return to_json(*state->support.lock());
}

// Leaving the support screen. A code whose terms are still open is dropped with the view, so
// that no later online report hands our ID over without the user's consent; an accepted code
// still waits for its delivery.
Answer support_close(Args& a) {
  TL_TAKE(state, a.state());
  const bool terms_open = state->support.with([](std::optional<SupportView>& v) { return v && !v->agreed; });
  if (terms_open) state->invite.lock()->reset();
  show_support(a.handle(), std::nullopt);
  return nullptr;
}

base::Task<Answer> support_agree(Args a) {
  TL_CO_TAKE(state, a.state());
  std::optional<SupportView> copy;
  {
    auto view = state->support.lock();
    if (!*view || (*view)->agreed) co_return nullptr;
    (*view)->agreed = true;
    copy = **view;
  }
  base::log::info("[link] invite terms accepted");
  a.handle().emit(brand_event, nlohmann::json(to_json(*copy)));
  auto delivery = deliver_invite(a.handle());
  co_await std::move(delivery);
  co_return nullptr;
}

Answer support_decline(Args& a) {
  TL_TAKE(state, a.state());
  base::log::info("[link] invite terms declined");
  state->invite.lock()->reset();
  show_support(a.handle(), std::nullopt);
  return nullptr;
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("support_info", support_info),
    dispatch::sync("support_close", support_close),
    dispatch::async("support_agree", support_agree),
    dispatch::sync("support_decline", support_decline),
};

}  // namespace

std::span<const dispatch::Command> support_commands() { return rows; }

}  // namespace app::support
