// The host's side of route opening: answer the server's announcement of a viewer on a fresh
// link, learn the viewer's addresses, punch, and accept the viewer's QUIC connection, falling
// back to a UDP relay and then a TCP relay through the server. Also the host's small server
// link helpers (fresh link, one message within a limit, registration).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/route/ladder.hpp"
#include "core/route/punch.hpp"
#include "core/net/quic.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/rendezvous/server_io.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"

namespace core::route::host {

// Opens a fresh server link within `t.server_connect` (10 s); "timed out" when it passes. Any
// other failure of the connect comes back unchanged. Nothing is sent on the link.
base::Task<base::Result<ServerIo>> server_connect(const Rendezvous& rv, const punch::Timings& t = {});

// Reads the next server message within `limit`. A passed limit fails with ServerError::Timeout,
// a ServerToPeer::Error with its ServerError; read and decoding failures come back unchanged.
base::Task<base::Result<proto::ServerToPeer>> expect_server(ServerIo& link, std::chrono::milliseconds limit,
                                                            base::Clock& clock = base::Clock::real());

// Registers the device key on the link (Hello, Challenge, Proof, Registered) and gives the
// device ID. (`register` itself is a reserved word.)
base::Task<base::Result<std::uint64_t>> register_(ServerIo& link, const proto::SigningKey& key,
                                                  const punch::Timings& t = {});

// The path (endpoint, connection, relayed; keep the endpoint as long as the connection) and the
// viewer as the server introduced it.
struct Opened : ladder::Path {
  proto::Key32 peer_key{};
  std::uint64_t peer_id = 0;
};

// Opens the route to the viewer that the server announced with `token`. On failure of every
// path the error is the direct attempt's, which carries P2pFailed.
base::Task<base::Result<Opened>> open_direct(std::optional<std::string> label, const Rendezvous& rv,
                                             const proto::SigningKey& key, proto::Token token,
                                             const punch::Timings& t = {});

}  // namespace core::route::host
