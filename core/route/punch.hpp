// Finding a path between two peers that the rendezvous server has introduced: the 22-byte punch
// packets, sending a packet while waiting for something else, and the hole punch itself.
//
// Every procedure runs inside the caller's task and starts none of its own (but the TCP relay
// tunnel's reader and writer). They wait on several events at once, so the caller's task must
// not run on two threads at a time: a strand or a single-threaded context (the route openers
// put themselves on a strand). Every duration is taken from `Timings`, whose defaults are the
// system's values; tests shorten them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/rendezvous/link.hpp"
#include "core/rendezvous/server_io.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"

namespace core::route::punch {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

inline constexpr std::size_t packet_size = 22;
using Packet = std::array<std::uint8_t, packet_size>;
inline constexpr std::array<std::uint8_t, 4> magic{0x00, 'Q', 'Z', '1'};
// Addresses a punch tries at most, learned ones included; also the most candidates of a peer
// that the host punches before any handshake.
inline constexpr std::size_t max_targets = 16;
// The host answers a punch with this many PunchAcks, this far apart.
inline constexpr int answer_acks = 3;
inline constexpr std::chrono::milliseconds answer_spacing{30};
inline constexpr std::size_t receive_buffer = 1500;

// Every time limit and period of route opening.
struct Timings {
  std::chrono::milliseconds probe_period = 250ms;   // probes and relay probes
  std::chrono::milliseconds punch_period = 100ms;   // punches to every target
  std::chrono::milliseconds punch_limit = 8000ms;   // a punch gives up after this
  std::chrono::milliseconds grace = 300ms;          // the host waits this long for a near punch
  std::chrono::milliseconds relay_connect = 10s;    // a relay's fresh server link
  std::chrono::milliseconds relay_challenge = 8s;   // a relay's challenge
  std::chrono::milliseconds relay_answer = 20s;     // a relay's confirmation
  std::chrono::milliseconds server_connect = 10s;   // the host's fresh server link
  std::chrono::milliseconds server_answer = 20s;    // the host's wait for the viewer's addresses
  std::chrono::milliseconds register_answer = 10s;  // each answer of a registration
  base::Clock* clock = &base::Clock::real();
  // The TLS trust of the server links, made once by the program (builtin_tls_config) or by a
  // test over its own authority. None: only a plain-TCP (loopback) server can be reached.
  std::shared_ptr<TlsConfig> tls;
};

// Byte 4 is the kind plus one; byte 5 the sender's role; then the 16-byte token.
[[nodiscard]] Packet packet(proto::UdpKind kind, proto::Role role, const proto::Token& token);

struct Parsed {
  proto::UdpKind kind;
  proto::Role role;
  proto::Token token;
};
// A punch packet in form (exact length, magic, kind 1 to 4, role 0 or 1), else nothing.
[[nodiscard]] std::optional<Parsed> parse(std::span<const std::uint8_t> datagram);

// Near: an address in 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16, fe80::/10, fc00::/7 or
// ::1. The port plays no part; an IPv4 address in IPv6 form is far.
[[nodiscard]] bool is_near(const udp::endpoint& addr);
using NearTest = std::function<bool(const udp::endpoint&)>;

// "1.2.3.4:5" or "[::1]:5"; a list as "[a, b]".
[[nodiscard]] std::string text(const udp::endpoint& addr);
[[nodiscard]] std::string text(std::span<const udp::endpoint> addrs);
[[nodiscard]] std::string_view role_name(proto::Role role);

// Socket addresses from the server's texts ("public" first, then "local"); texts that do not
// parse are skipped, nothing is de-duplicated.
[[nodiscard]] std::vector<udp::endpoint> targets_from(const std::string& public_addr,
                                                      const std::vector<std::string>& local);

// What the host punches of a viewer's introduction: the server-seen ("public") address first,
// then the local candidates, duplicates removed, at most max_targets. A viewer may list hundreds
// of addresses; the host must not send punches to all of them before any handshake.
struct Bounded {
  std::vector<udp::endpoint> targets;
  std::vector<udp::endpoint> cut;  // distinct addresses left out, in their order
};
[[nodiscard]] Bounded bounded_targets(const std::string& public_addr, const std::vector<std::string>& local);
// "[a, b, c] and N more" for a long list: the first `shown` addresses, then the count left.
[[nodiscard]] std::string summary(std::span<const udp::endpoint> addrs, std::size_t shown = 3);

// The time-out error ("timed out") and a server refusal as an error (its short code as text).
[[nodiscard]] base::Error timed_out();
[[nodiscard]] base::Error server_error(proto::ServerError e);
// True when the server refused relaying (RateLimited or RelayDenied): the fall-backs end there.
[[nodiscard]] bool relay_refused(const base::Error& e);

namespace detail {
base::Task<void> keep_sending(udp::socket& socket, udp::endpoint target, const Packet& packet,
                              std::chrono::milliseconds period, base::Clock& clock);
}

// Sends `packet` to `target` at once and every `probe_period` until `wait` completes, and gives
// its output. Failed sends are ignored; there is no limit of its own.
template <typename T>
base::Task<T> send_while(udp::socket& socket, udp::endpoint target, Packet packet, base::Task<T> wait,
                         const Timings& t = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(wait) || detail::keep_sending(socket, target, packet, t.probe_period, *t.clock));
  co_return std::move(std::get<0>(r));
}

// send_while with a Probe packet of the given role and token.
template <typename T>
base::Task<T> probe_while(udp::socket& socket, udp::endpoint target, const proto::Token& token, proto::Role role,
                          base::Task<T> wait, const Timings& t = {}) {
  co_return co_await send_while(socket, target, packet(proto::UdpKind::Probe, role, token), std::move(wait), t);
}

// The hole punch. Punches every target each `punch_period` and gives the peer's address through
// which the path works, or fails with P2pFailed after `punch_limit` (at once for no targets).
// The viewer answers every Punch with a PunchAck and ends with the first PunchAck. The host
// answers a Punch with the first of its PunchAcks and ends with it (the caller sends the rest
// with an AckTail while it accepts the connection); when one of its targets is near, it answers
// a far punch only after `grace` without a near one, or at the deadline. Addresses the peer's
// packets come from are learned, up to 16 targets.
base::Task<base::Result<udp::endpoint>> punch_with(udp::socket& socket, const std::vector<udp::endpoint>& targets,
                                                   const proto::Token& token, proto::Role role, NearTest near,
                                                   const Timings& t = {});

// The host's PunchAcks after the first: sent `answer_spacing` apart by a task of their own, from a
// duplicate of the punched socket's descriptor, so that the socket itself can go to the QUIC
// endpoint at once. Dropping the tail stops the acknowledgements not yet sent.
class AckTail {
public:
  AckTail() = default;
  [[nodiscard]] static base::Result<AckTail> start(udp::socket& socket, const proto::Token& token, udp::endpoint to,
                                                   base::Clock& clock);

private:
  std::optional<base::TaskGroup> task_;  // the tail's task; dropped after stop_, it aborts what is left
  std::optional<base::Oneshot<bool>::Sender> stop_;  // dropped: the task ends
};

// Reads one server message within `limit`; nothing when the limit passes first.
base::Task<std::optional<base::Result<proto::ServerToPeer>>> read_within(ServerIo& link, std::chrono::milliseconds limit,
                                                                         base::Clock& clock);
// The key's answer to the server's challenge: reads the next message with `read`, which must be
// a Challenge (a ServerToPeer::Error fails as its ServerError, anything else as "expected
// challenge"), and writes the Proof, signed with `key` over the nonce. Registration, the
// viewer's introduction and both relay requests prove their key with it.
base::Task<base::Status> prove(ServerIo& link, const proto::SigningKey& key,
                               base::Task<base::Result<proto::ServerToPeer>> read);

// Opens a fresh server link, with the TLS trust of `t`, without a limit.
base::Task<base::Result<ServerIo>> connect(const Rendezvous& rv, const Timings& t);
// The same within `limit` ("timed out" when it passes).
base::Task<base::Result<ServerIo>> connect_within(const Rendezvous& rv, std::chrono::milliseconds limit,
                                                  const Timings& t);

}  // namespace core::route::punch
