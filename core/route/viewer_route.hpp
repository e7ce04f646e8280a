// The viewer's side of route opening: ask the server for a host by device ID, prove the viewer's
// key, wait for the introduction while probing, punch, and connect QUIC, falling back to a UDP
// relay and then a TCP relay unless the server refused relaying. The phases and the route go
// into the attempt's connection trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/route/ladder.hpp"
#include "core/route/trace.hpp"
#include "core/route/punch.hpp"
#include "core/net/quic.hpp"
#include "core/rendezvous/server_io.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"

namespace core::route::viewer {

// True when the error or any layer of its chain is a P2pFailed.
[[nodiscard]] bool is_p2p_failed(const base::Error& e);

// Allows the relay fall-backs; the label goes unchanged into both relay requests.
struct Fallback {
  std::optional<std::string> label;
};

// The path (endpoint, connection, relayed; keep the endpoint as long as the connection) and the
// host's key as the server introduced it.
struct Opened : ladder::Path {
  proto::Key32 peer_key{};
};

// The next server message; a ServerToPeer::Error comes back as its ServerError. No time limit.
base::Task<base::Result<proto::ServerToPeer>> server_msg(ServerIo& link);

// Opens a QUIC connection to the host with device ID `host` through the server `server`
// ("host:port"). Without `fallback` no relay is tried. When every path fails, the error is the
// direct attempt's, which carries P2pFailed, and the trace holds the relays' failure code.
// Nothing here bounds the whole road; the caller does.
base::Task<base::Result<Opened>> open_direct(std::string server, std::uint64_t host, const proto::SigningKey& key,
                                             diag::ConnectTrace& trace, std::optional<Fallback> fallback,
                                             const punch::Timings& t = {});

}  // namespace core::route::viewer
