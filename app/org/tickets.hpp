// Team access tickets for viewer connections: a host of an organisation that lets in members
// with a ticket only asks the viewer for one; the viewer asks the account server for it, for the
// signed-in account, when the host asks and again while the session lasts.
//
// The provider verifies nothing of a ticket but its organisation: the host checks the rest.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/viewer/session.hpp"
#include "proto/access.hpp"

namespace app::shell {
class Application;
}

namespace app::account {

// The ticket of an answer: its member "ticket" read as an access ticket; none when the answer is
// not an object, has no "ticket" or that does not read as one.
[[nodiscard]] std::optional<proto::AccessTicket> parse_ticket(const nlohmann::json& answer);

}  // namespace app::account

namespace app::org {

// The access-ticket provider of one connection attempt to host `host_id`. Each call asks the
// account server for a ticket of the organisation named (POST "/v1/team/ticket" with the host's
// ID and this device's public key) and yields it, or nothing: signed out (no request), a failed
// request (logged "[access] ticket for {id}: {code}"), no readable ticket, or a ticket of another
// organisation. A call owns what it needs; the provider may be dropped while calls run.
[[nodiscard]] core::viewer::TicketProvider ticket_source(shell::Application& app, std::uint64_t host_id);

}  // namespace app::org
