// The one route ladder of both sides: a direct path over the punched socket, then a UDP relay,
// then a TCP relay through the server. Host and viewer differ only in the steps they pass in
// (which endpoint they make and whether they accept or connect), in the trace the viewer keeps
// and in whether the relays may be tried.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/net/quic.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/route/punch.hpp"
#include "core/route/trace.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"

namespace core::route::ladder {

using udp = asio::ip::udp;

// What a side does on each rung.
struct Side {
  proto::Role role = proto::Role::Viewer;
  // The endpoint over a UDP socket: the punched one, or a UDP relay's.
  std::function<base::Result<quic::Endpoint>(udp::socket)> endpoint;
  // The endpoint over the TCP relay's tunnel, driven on the given executor.
  std::function<base::Result<quic::Endpoint>(std::shared_ptr<transport::DatagramSocket>, asio::any_io_executor)>
      tunnel_endpoint;
  // The connection over an endpoint whose peer is at `peer`: the host accepts, the viewer connects.
  std::function<base::Task<base::Result<quic::Connection>>(quic::Endpoint&, udp::endpoint peer)> connection;
  // Takes the relay phase, the route and the relays' failure code; may be null.
  diag::ConnectTrace* trace = nullptr;
  // The relays may be tried; the label goes unchanged into both requests.
  struct Relays {
    std::optional<std::string> label;
  };
  std::optional<Relays> relays;
};

struct Path {
  quic::Endpoint endpoint;  // owns the socket or tunnel of the path
  quic::Connection connection;
  bool relayed = false;  // UDP or TCP relay
};

// Climbs the ladder from the punch of `targets` on `socket` (which the direct attempt takes, and
// closes when it fails).
//  - A punch that fails, or a connection over the punched path that fails with P2pFailed, leads
//    to the relays (when allowed); any other failure of the direct attempt is returned as it is.
//    So is a failure to make the endpoint over the punched socket: that is no fault of the path,
//    and no relay is tried.
//  - The host sends its second and third PunchAck from an AckTail while it accepts; the tail
//    ends with the direct attempt.
//  - A server refusal of the UDP relay (rate_limited, relay_denied) ends the ladder; another
//    UDP relay failure leads to the TCP relay. When no relay works out, the error is the direct
//    attempt's and the trace takes the last relay's short code.
//  - A failure of the endpoint or the connection over a relay is returned as it is.
base::Task<base::Result<Path>> climb(const Side& side, udp::socket socket, std::vector<udp::endpoint> targets,
                                     const Rendezvous& rv, const proto::SigningKey& key, const proto::Token& token,
                                     const punch::Timings& t);

}  // namespace core::route::ladder
