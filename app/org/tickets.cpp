#include "app/org/tickets.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "proto/hex.hpp"

namespace app::account {

std::optional<proto::AccessTicket> parse_ticket(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("ticket");
  if (it == answer.end() || !it->is_object()) return std::nullopt;
  auto ticket = proto::AccessTicket::from_json(it->dump());
  if (!ticket) return std::nullopt;
  return std::move(*ticket);
}

}  // namespace app::account

namespace app::org {

namespace {

base::Task<std::optional<proto::AccessTicket>> ask_ticket(shell::Application* app, std::uint64_t host_id,
                                                          std::uint64_t org) {
  const auto state = state_of(*app);
  if (!state || !state->client) co_return std::nullopt;
  auto token = state->account.lock()->token;
  if (!token) co_return std::nullopt;
  nlohmann::json body;
  body["peerId"] = std::to_string(host_id);
  body["viewerKey"] = proto::hex(state->identity.public_key());
  auto sent = state->client->team(std::move(*token), "POST", "/v1/team/ticket", std::move(body));
  auto answer = co_await std::move(sent);
  if (!answer) {
    base::log::warn("[access] ticket for {}: {}", host_id, account::code_of(answer.error()));
    co_return std::nullopt;
  }
  auto ticket = account::parse_ticket(*answer);
  if (!ticket || ticket->org != org) co_return std::nullopt;
  co_return ticket;
}

}  // namespace

core::viewer::TicketProvider ticket_source(shell::Application& app, std::uint64_t host_id) {
  return std::make_shared<const std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t)>>(
      [app = &app, host_id](std::uint64_t org) { return ask_ticket(app, host_id, org); });
}

}  // namespace app::org
