// Admission of one viewer the server introduced: the data path and the session stream, the
// early refusals, the handshake, the access ticket, the route (reconnect grant, unattended
// password or the local user's answer), and the hand-over of an accepted viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/host/admission/accepted.hpp"
#include "core/host/shared.hpp"
#include "core/net/quic.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"
#include "proto/session_records.hpp"

namespace core::host {

// The whole handshake, from the opening byte to the confirmation.
inline constexpr std::chrono::seconds kHandshakeLimit{15};
// How long a turned-away viewer is given to close the connection itself.
inline constexpr std::chrono::seconds kCloseWait{3};
// How long the writer is given to send a rejection.
inline constexpr std::chrono::seconds kWriterWait{2};
// How long a host with an access policy waits for the viewer's ticket.
inline constexpr std::chrono::seconds kTicketWait{20};
// How long a viewer's key is held back after the local user refused it, or did not answer.
inline constexpr std::chrono::seconds kRefusedCooldown{60};
inline constexpr std::chrono::seconds kUnansweredCooldown{20};

// The refusal codes written before the handshake (the handshake's own opening byte is 0).
enum class Refusal : std::uint8_t { Busy = 1, LockedOut = 2, BadIdentity = 4 };

// Admits one viewer: success after a refusal, a rejection, or a session or errand that ended
// normally; an error when the path, the stream or the handshake failed, when the session's
// writer is gone, or when the hand-off failed. Everything it opened is released on every exit.
base::Task<base::Status> incoming(std::shared_ptr<Shared> shared, std::shared_ptr<const Rendezvous> rv,
                                  proto::Token token);

// Writes the refusal frame (length 1, then the code) in the clear on the session stream, then
// gives the viewer up to 3 s to close. Only the write's failure is an error.
base::Task<base::Status> refuse(const quic::Connection& connection, quic::Stream& stream, Refusal code,
                                base::Clock& clock);

// Waits until the connection has closed, or `limit` has passed.
base::Task<void> wait_closed(const quic::Connection& connection, base::Clock& clock, base::Clock::Duration limit);

// The hand-off while no session is served: logs the accepted viewer, lets the writer finish and
// closes the connection.
base::Task<base::Status> close_accepted(Admitted admitted);

}  // namespace core::host
