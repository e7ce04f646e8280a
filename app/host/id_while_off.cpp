#include "app/host/id_while_off.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "app/program/app_state.hpp"
#include "app/host/host.hpp"
#include "app/host/status.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/route/host_route.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"
#include "proto/rendezvous.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// How long the server may take for each answer after a new ID was asked for.
constexpr std::chrono::milliseconds answer_limit = 10s;

struct Refused {};
// The server's answer: an ID, refused for now, or the failure.
using IdAnswer = base::Result<std::variant<std::uint64_t, Refused>>;

// Resolves the server, opens a link of its own and registers the device key: the link and the
// current ID.
base::Task<base::Result<std::pair<core::ServerIo, std::uint64_t>>> registered_link(AppState& state) {
  auto lookup = core::Rendezvous::lookup(state.server.rendezvous);
  auto rv = co_await std::move(lookup);
  if (!rv) co_return base::fail(std::move(rv).error());
  auto link = co_await core::route::host::server_connect(*rv, state.server.timings);
  if (!link) co_return base::fail(std::move(link).error());
  auto id = co_await core::route::host::register_(*link, state.identity, state.server.timings);
  if (!id) co_return base::fail(std::move(id).error());
  co_return std::pair(std::move(*link), *id);
}

base::Task<IdAnswer> ask_new_id(AppState& state) {
  auto reg = co_await registered_link(state);
  if (!reg) co_return base::fail(std::move(reg).error());
  auto& link = reg->first;
  const proto::PeerToServer ask{proto::PeerToServer::NewId{}};
  if (auto w = co_await proto::frame::write_msg(link, ask); !w) co_return base::fail(std::move(w).error());
  for (;;) {
    auto next = core::route::host::expect_server(link, answer_limit, *state.server.timings.clock);
    auto m = co_await std::move(next);
    if (!m) {
      if (m.error().has(proto::make_error_code(proto::ServerError::RateLimited))) co_return Refused{};
      co_return base::fail(std::move(m).error());
    }
    if (auto* r = m->get_if<proto::ServerToPeer::Registered>()) co_return r->id;
  }
}

// Remembers the ID and, while the start that spawned the task is still the current one, shows
// it as the disabled status.
void take_id(shell::Application& app, AppState& state, std::uint64_t id, std::uint64_t generation) {
  remember_id(state, id);
  if (state.host_generation.load() != generation) return;
  show_status(app, state, HostStatus{HostStatus::Disabled{proto::id::format_id(id)}});
}

}  // namespace

base::Task<> show_id_while_off(shell::Application& app, std::uint64_t generation) {
  const auto state = state_of(app);
  if (!state) co_return;
  std::uint64_t id = 0;
  {
    auto reg = co_await registered_link(*state);
    if (!reg) {
      base::log::warn("[host] id while off: {}", reg.error());
      co_return;
    }
    id = reg->second;
  }  // the link is closed before the ID is shown
  take_id(app, *state, id, generation);
}

base::Task<> new_id_while_off(shell::Application& app, std::uint64_t generation) {
  const auto state = state_of(app);
  if (!state) co_return;
  auto answer = co_await ask_new_id(*state);
  if (!answer) {
    base::log::warn("[host] new id while off: {}", answer.error());
    co_return;
  }
  if (std::holds_alternative<Refused>(*answer)) {
    app.emit(host_id_refused_event);
    co_return;
  }
  const auto id = std::get<std::uint64_t>(*answer);
  base::log::info("[host] new id {} (incoming off)", id);
  take_id(app, *state, id, generation);
}

}  // namespace app
