// The requests for a UDP relay or a TCP relay through the rendezvous server, for when no direct
// path opens. Like the punching procedures they run inside the caller's task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/route/punch.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"

namespace core::route::relay {

using transport::DatagramSocket;
using transport::udp;

// Asks the server for a UDP relay: a fresh UDP socket whose datagrams the server relays to the
// peer, which is reached at rv.addr.
base::Task<base::Result<udp::socket>> relay(const Rendezvous& rv, const proto::SigningKey& key,
                                            const proto::Token& token, proto::Role role,
                                            std::optional<std::string> label, const punch::Timings& t = {});

struct TcpRelayed {
  std::shared_ptr<DatagramSocket> socket;  // the tunnel over a fresh server link
  udp::endpoint to;                        // where QUIC sends through it: rv.addr
};
// Asks the server for a TCP relay and turns the link into a datagram tunnel.
base::Task<base::Result<TcpRelayed>> tcp_relay(const Rendezvous& rv, const proto::SigningKey& key,
                                               const proto::Token& token, proto::Role role,
                                               std::optional<std::string> label, const punch::Timings& t = {});

}  // namespace core::route::relay
